// quarn-host: runs statements against the stand-in host.
//
//   quarn-host [options] [-e 'STATEMENTS' | SCRIPT]     (default: standard input)
//   --batch               one tab-separated line per row, NULL as NULL
//   --skip-column-names   no heading line
//   --set NAME=VALUE      start-up option of a plug-in variable (repeatable)
//   --plugin-dir=DIR      folder for bare library file names
//   --log-error=FILE      append the error log to FILE
//   --log-error-stderr    write the error log to standard error
// Without a --log-error option the error log is not shown. A failed
// statement prints "ERROR at statement N: text" on standard error and the
// next one runs; the exit status is 1 when any statement failed, 2 on bad
// usage.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"

namespace {

void usage() {
  std::cerr << "usage: quarn-host [--batch] [--skip-column-names] [--set NAME=VALUE]...\n"
               "                  [--plugin-dir=DIR] [--log-error=FILE | --log-error-stderr]\n"
               "                  [-e 'STATEMENTS' | SCRIPT]\n";
}

std::string shown(const quarn::Cell &cell) { return cell ? *cell : "NULL"; }

// Batch cells: tabs, newlines and backslashes escaped so that one row stays
// one line.
std::string batch_cell(const quarn::Cell &cell) {
  if (!cell) return "NULL";
  std::string out;
  for (char c : *cell) {
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

void print_table(const quarn::Result_set &set, bool headings) {
  std::vector<std::size_t> width(set.columns.size(), 0);
  for (std::size_t i = 0; i < set.columns.size(); ++i) {
    if (headings) width[i] = set.columns[i].size();
    for (const auto &row : set.rows) width[i] = std::max(width[i], shown(row[i]).size());
  }
  std::string rule = "+";
  for (std::size_t w : width) rule += std::string(w + 2, '-') + "+";
  auto line = [&](const std::vector<std::string> &cells) {
    std::string out = "|";
    for (std::size_t i = 0; i < cells.size(); ++i)
      out += " " + cells[i] + std::string(width[i] - cells[i].size(), ' ') + " |";
    std::cout << out << "\n";
  };
  std::cout << rule << "\n";
  if (headings) {
    line(set.columns);
    std::cout << rule << "\n";
  }
  for (const auto &row : set.rows) {
    std::vector<std::string> cells;
    for (const auto &c : row) cells.push_back(shown(c));
    line(cells);
  }
  std::cout << rule << "\n";
}

}  // namespace

int main(int argc, char **argv) {
  quarn::Host_options options;
  bool batch = false, headings = true;
  std::string text;
  bool have_text = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value_of = [&](const std::string &prefix, std::string &out) {
      if (a.rfind(prefix + "=", 0) == 0) {
        out = a.substr(prefix.size() + 1);
        return true;
      }
      if (a == prefix && i + 1 < argc) {
        out = argv[++i];
        return true;
      }
      return false;
    };
    std::string v;
    if (a == "--batch" || a == "-B") {
      batch = true;
    } else if (a == "--skip-column-names" || a == "-N") {
      headings = false;
    } else if (a == "--log-error-stderr") {
      options.error_log_to_stderr = true;
    } else if (value_of("--log-error", v)) {
      options.error_log_file = v;
    } else if (value_of("--plugin-dir", v)) {
      options.plugin_dir = v;
    } else if (value_of("--set", v)) {
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "quarn-host: --set needs NAME=VALUE, got '" << v << "'\n";
        return 2;
      }
      options.startup_options[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (a == "-e" && i + 1 < argc && !have_text) {
      text = argv[++i];
      have_text = true;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] != '-' && !have_text) {
      std::ifstream in(a, std::ios::binary);
      if (!in) {
        std::cerr << "quarn-host: can't read script '" << a << "'\n";
        return 2;
      }
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
      have_text = true;
    } else {
      std::cerr << "quarn-host: unexpected argument '" << a << "'\n";
      usage();
      return 2;
    }
  }
  if (!have_text) {
    std::ostringstream all;
    all << std::cin.rdbuf();
    text = all.str();
  }

  bool failed = false;
  try {
    quarn::Host host(options);
    quarn::Statement_sink sink;
    if (batch) {
      sink.on_columns = [&](const std::vector<std::string> &columns) {
        if (!headings) return;
        std::string line;
        for (std::size_t i = 0; i < columns.size(); ++i) line += (i ? "\t" : "") + columns[i];
        std::cout << line << "\n";
      };
      sink.on_row = [&](const std::vector<quarn::Cell> &row) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "\t" : "") + batch_cell(row[i]);
        std::cout << line << "\n";
      };
    }
    sink.on_done = [&](std::size_t index, const quarn::Statement_result &r) {
      if (!r.ok) {
        failed = true;
        std::cout.flush();
        std::cerr << "ERROR at statement " << index + 1 << ": " << r.error << "\n";
        std::cerr.flush();
        return;
      }
      if (!batch && r.result && !r.result->columns.empty()) print_table(*r.result, headings);
      std::cout.flush();
    };
    host.execute(text, sink);
  } catch (const std::exception &e) {
    std::cerr << "quarn-host: " << e.what() << "\n";
    return 2;
  }
  return failed ? 1 : 0;
}

#include "term_index.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <utility>
#include <vector>

namespace veilix {

namespace {

constexpr char LF = '\n';

// The text a build works on: terms that each end at a line feed.
struct Text {
  const char *data;
  size_t size;

  // The term at `at`, up to its line feed.
  std::string_view term(uint64_t at) const {
    const char *start = data + at;
    const void *end = std::memchr(start, LF, size - at);
    assert(end != nullptr);
    return {start, static_cast<size_t>(static_cast<const char *>(end) - start)};
  }
  // Byte `d` of the term at `at` as 0..255, or -1 at its end (a prefix
  // sorts first). Requires d <= the term's length.
  int byte(uint64_t at, size_t d) const {
    const unsigned char c = static_cast<unsigned char>(data[at + d]);
    return c == LF ? -1 : c;
  }
  // Whether the term at `a` sorts before the one at `b`, both known to
  // agree on their first `d` bytes.
  bool less_from(uint64_t a, uint64_t b, size_t d) const {
    for (;; ++d) {
      const int x = byte(a, d), y = byte(b, d);
      if (x != y) return x < y;
      if (x < 0) return false;
    }
  }
};

// The number of line feeds in the first `length` bytes of `text`.
size_t count_line_ends(const char *text, size_t length) {
  size_t count = 0;
  for (const char *p = text, *end = text + length;
       (p = static_cast<const char *>(std::memchr(p, LF, end - p))) != nullptr;
       ++p)
    ++count;
  return count;
}

// Writes the offset of every non-empty line of text[0, length) to
// `starts`, in file order, and turns the carriage return of each CR LF into
// a second line feed, so that every term then ends at the first line feed
// after it. Returns the number of offsets.
template <typename Offset>
size_t collect_lines(char *text, size_t length, Offset *starts) {
  size_t n = 0;
  size_t start = 0;
  while (start < length) {
    char *found =
        static_cast<char *>(std::memchr(text + start, LF, length - start));
    const size_t end = found != nullptr ? size_t(found - text) : length;
    size_t stop = end;
    if (found != nullptr && stop > start && text[stop - 1] == '\r')
      text[--stop] = LF;
    if (stop > start) starts[n++] = static_cast<Offset>(start);
    start = found != nullptr ? end + 1 : end;
  }
  return n;
}

// Sorts offsets by their terms by three-way radix quicksort: every byte of
// a term is looked at about once per level instead of once per comparison.
// An explicit task stack bounds the recursion.
template <typename Offset>
void sort_terms(const Text &text, Offset *offsets, size_t count) {
  struct Task {
    size_t first, count, depth;
  };
  std::vector<Task> tasks{{0, count, 0}};
  while (!tasks.empty()) {
    const Task t = tasks.back();
    tasks.pop_back();
    Offset *a = offsets + t.first;
    const size_t n = t.count, d = t.depth;
    if (n < 24) {
      for (size_t i = 1; i < n; ++i)
        for (size_t j = i; j > 0 && text.less_from(a[j], a[j - 1], d); --j)
          std::swap(a[j], a[j - 1]);
      continue;
    }
    const int x = text.byte(a[0], d), y = text.byte(a[n / 2], d),
              z = text.byte(a[n - 1], d);
    const int pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
    size_t lt = 0, i = 0, gt = n;
    while (i < gt) {
      const int c = text.byte(a[i], d);
      if (c < pivot)
        std::swap(a[lt++], a[i++]);
      else if (c > pivot)
        std::swap(a[i], a[--gt]);
      else
        ++i;
    }
    if (lt > 1) tasks.push_back({t.first, lt, d});
    if (n - gt > 1) tasks.push_back({t.first + gt, n - gt, d});
    // Terms that end at this depth are equal; the others go on one deeper.
    if (pivot >= 0 && gt - lt > 1)
      tasks.push_back({t.first + lt, gt - lt, d + 1});
  }
}

// One bit per byte of a text: set for the bytes that stay.
class Kept_bytes {
 public:
  explicit Kept_bytes(size_t bytes)
      : bytes_(bytes),
        words_((bytes + 63) / 64),
        bits_(words_ * sizeof(uint64_t)),
        ranks_((words_ + 7) / 8 * sizeof(size_t)) {}

  void keep(size_t from, size_t to) {
    uint64_t *bits = words();
    while (from < to) {
      const size_t shift = from % 64, span = std::min(64 - shift, to - from);
      const uint64_t ones =
          span == 64 ? ~uint64_t{0} : (uint64_t{1} << span) - 1;
      bits[from / 64] |= ones << shift;
      from += span;
    }
  }
  // Counts the kept bytes before every eighth word; keep() may not be
  // called after.
  void count() {
    const uint64_t *bits = words();
    size_t *ranks = reinterpret_cast<size_t *>(ranks_.data());
    size_t total = 0;
    for (size_t w = 0; w < words_; ++w) {
      if (w % 8 == 0) ranks[w / 8] = total;
      total += static_cast<size_t>(std::popcount(bits[w]));
    }
  }
  // The number of kept bytes before byte `at` (after count()).
  size_t rank(size_t at) const {
    const uint64_t *bits = words();
    const size_t word = at / 64;
    size_t r = reinterpret_cast<const size_t *>(ranks_.data())[word / 8];
    for (size_t w = word / 8 * 8; w < word; ++w)
      r += static_cast<size_t>(std::popcount(bits[w]));
    const uint64_t below = (uint64_t{1} << (at % 64)) - 1;
    return r + static_cast<size_t>(std::popcount(bits[word] & below));
  }
  // The first byte at or after `at` that is kept (`kept`) or not; the
  // text's size when there is none.
  size_t next(size_t at, bool kept) const {
    const uint64_t *bits = words();
    const uint64_t flip = kept ? 0 : ~uint64_t{0};
    size_t w = at / 64;
    if (w >= words_) return bytes_;
    uint64_t word = (bits[w] ^ flip) & (~uint64_t{0} << (at % 64));
    while (word == 0) {
      if (++w == words_) return bytes_;
      word = bits[w] ^ flip;
    }
    return std::min(bytes_,
                    w * 64 + static_cast<size_t>(std::countr_zero(word)));
  }

 private:
  uint64_t *words() { return reinterpret_cast<uint64_t *>(bits_.data()); }
  const uint64_t *words() const {
    return reinterpret_cast<const uint64_t *>(bits_.data());
  }

  size_t bytes_;
  size_t words_;
  Mapped_region bits_;   // words_ words, zero where not kept
  Mapped_region ranks_;  // kept bytes before each group of eight words
};

// Drops the bytes of `text` that belong to no term of `offsets` (repeated
// terms, empty lines, the carriage returns of CR LF), moving the terms that
// remain together in their file order, and points `offsets` at their new
// places. Returns the text's new size.
template <typename Offset>
size_t compact(char *text, size_t size, Offset *offsets, size_t count) {
  const Text view{text, size};
  Kept_bytes kept(size);
  for (size_t i = 0; i < count; ++i)
    kept.keep(offsets[i], offsets[i] + view.term(offsets[i]).size() + 1);
  kept.count();
  for (size_t i = 0; i < count; ++i)
    offsets[i] = static_cast<Offset>(kept.rank(offsets[i]));
  // Every run of kept bytes moves down, never up: the text is rewritten in
  // place, front to back.
  size_t to = 0;
  for (size_t at = kept.next(0, true); at < size;) {
    const size_t end = kept.next(at, false);
    std::memmove(text + to, text + at, end - at);
    to += end - at;
    at = kept.next(end, true);
  }
  return to;
}

// Builds the index of text[0, length) in `index` and leaves `text` holding
// the terms alone; returns the number of terms, and the text's used bytes
// in *text_bytes.
template <typename Offset>
size_t build(Mapped_region &text, size_t length, Mapped_region &index,
             size_t *text_bytes) {
  char *bytes = text.data();
  index = Mapped_region((count_line_ends(bytes, length) + 1) * sizeof(Offset));
  Offset *offsets = reinterpret_cast<Offset *>(index.data());
  const size_t lines = collect_lines(bytes, length, offsets);
  size_t size = length;
  // The last line keeps every byte, a carriage return too; it is given the
  // line feed that ends every term.
  if (length > 0 && bytes[length - 1] != LF) bytes[size++] = LF;

  const Text view{bytes, size};
  sort_terms(view, offsets, lines);
  size_t count = 0, kept = 0;
  for (size_t i = 0; i < lines; ++i) {
    const std::string_view term = view.term(offsets[i]);
    if (count > 0 && view.term(offsets[count - 1]) == term) continue;
    offsets[count++] = offsets[i];
    kept += term.size() + 1;
  }
  if (kept < size) size = compact(bytes, size, offsets, count);
  text.resize(size);
  index.resize(count * sizeof(Offset));
  *text_bytes = size;
  return count;
}

template <typename Offset>
void write_terms(const std::set<std::string> &terms, char *text,
                 Offset *offsets) {
  size_t at = 0, i = 0;
  for (const std::string &term : terms) {
    assert(!term.empty() && term.find(LF) == std::string::npos);
    offsets[i++] = static_cast<Offset>(at);
    std::memcpy(text + at, term.data(), term.size());
    at += term.size();
    text[at++] = LF;
  }
}

bool needs_wide(size_t text_bytes, Term_index::Offsets offsets) {
  return offsets == Term_index::WIDE || text_bytes > UINT32_MAX;
}

}  // namespace

Term_index::Term_index(Mapped_region text, Mapped_region index,
                       size_t text_bytes, size_t size, bool wide)
    : text_(std::move(text)),
      index_(std::move(index)),
      text_bytes_(text_bytes),
      size_(size),
      wide_(wide) {}

Term_index Term_index::of_text(Mapped_region text, size_t length,
                               Offsets offsets) {
  assert(text.size() > length);
  const bool wide = needs_wide(length + 1, offsets);
  Mapped_region index;
  size_t text_bytes = 0;
  const size_t count = wide ? build<uint64_t>(text, length, index, &text_bytes)
                            : build<uint32_t>(text, length, index, &text_bytes);
  if (count == 0) return Term_index();
  return Term_index(std::move(text), std::move(index), text_bytes, count, wide);
}

Term_index Term_index::of_terms(const std::set<std::string> &terms,
                                Offsets offsets) {
  if (terms.empty()) return Term_index();
  size_t text_bytes = 0;
  for (const std::string &term : terms) text_bytes += term.size() + 1;
  const bool wide = needs_wide(text_bytes, offsets);
  Mapped_region text(text_bytes);
  Mapped_region index(terms.size() *
                      (wide ? sizeof(uint64_t) : sizeof(uint32_t)));
  if (wide)
    write_terms(terms, text.data(), reinterpret_cast<uint64_t *>(index.data()));
  else
    write_terms(terms, text.data(), reinterpret_cast<uint32_t *>(index.data()));
  return Term_index(std::move(text), std::move(index), text_bytes, terms.size(),
                    wide);
}

std::string_view Term_index::term(size_t i) const {
  assert(i < size_);
  return Text{text_.data(), text_bytes_}.term(offset(i));
}

bool Term_index::contains(std::string_view term) const {
  size_t low = 0, high = size_;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const int order = this->term(mid).compare(term);
    if (order == 0) return true;
    if (order < 0)
      low = mid + 1;
    else
      high = mid;
  }
  return false;
}

}  // namespace veilix

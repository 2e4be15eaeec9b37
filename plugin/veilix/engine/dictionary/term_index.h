/* The distinct terms of one dictionary, held in two mapped blocks
 * (mapped_region.h):
 *  - the terms' block: every term once, each followed by a line feed (a
 *    term never holds one), in the order of the file;
 *  - the index: one offset into that block per term, in byte-wise ascending
 *    order of the terms (unsigned bytes, a prefix first). Offsets are 32
 *    bits wide while the block is below 4 GiB, 64 bits beyond.
 * A term is found by binary search over the index and drawn by its rank.
 * The text is read into the terms' block and becomes it: lines are sorted
 * as offsets into that text, equal ones dropped, and the bytes of the terms
 * that remain moved together in place, so that no second copy of the text
 * is ever made. Destroying the index unmaps both blocks.
 *
 * Immutable once built: any number of threads may read it at once.
 */
#ifndef VEILIX_ENGINE_DICTIONARY_TERM_INDEX_H
#define VEILIX_ENGINE_DICTIONARY_TERM_INDEX_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "mapped_region.h"

namespace veilix {

class Term_index {
 public:
  /* The width of the offsets: FITTING takes 32 bits whenever the block
   * allows it; WIDE always takes 64 (which tests use on small texts). */
  enum Offsets { FITTING, WIDE };

  /* No term. */
  Term_index() = default;

  /* The terms of the dictionary file text in the first `length` bytes of
   * `text`, by the rules of dictionary_file.h (line ends, empty lines,
   * duplicates); the line lengths are not checked here. Takes the block
   * over and rewrites it; requires text.size() > length, for the line end
   * that a last line without one is given. Throws std::bad_alloc when the
   * index's memory is refused. */
  static Term_index of_text(Mapped_region text, size_t length,
                            Offsets offsets = FITTING);
  /* The terms of `terms`, none of which may be empty or hold a line
   * feed. */
  static Term_index of_terms(const std::set<std::string> &terms,
                             Offsets offsets = FITTING);

  Term_index(Term_index &&) noexcept = default;
  Term_index &operator=(Term_index &&) noexcept = default;

  size_t size() const { return size_; }
  /* Term `i` (i < size()), in ascending order; the view lives as long as
   * the index. */
  std::string_view term(size_t i) const;
  /* True when a term equals `term` byte for byte. */
  bool contains(std::string_view term) const;
  /* The bytes the two blocks take from the system (whole pages). */
  size_t memory_bytes() const { return text_.size() + index_.size(); }
  bool wide() const { return wide_; }

 private:
  Term_index(Mapped_region text, Mapped_region index, size_t text_bytes,
             size_t size, bool wide);

  uint64_t offset(size_t i) const {
    return wide_ ? reinterpret_cast<const uint64_t *>(index_.data())[i]
                 : reinterpret_cast<const uint32_t *>(index_.data())[i];
  }

  Mapped_region text_;     // the terms, each followed by a line feed
  Mapped_region index_;    // size_ offsets into text_, in term order
  size_t text_bytes_ = 0;  // the used part of text_
  size_t size_ = 0;        // the number of terms
  bool wide_ = false;      // 64-bit offsets
};

}  // namespace veilix

#endif

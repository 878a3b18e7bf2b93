// Counting extended grapheme clusters with ICU, stopping once the limit is passed.
#include "common/character_limit.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace fw::model_server {

bool within_characters(std::string_view text, size_t limit) {
  // Every cluster takes at least one byte: a short text needs no segmentation.
  if (text.size() <= limit) return true;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_FAILURE(status)) {
    utext_close(ut);
    return false;
  }
  ubrk_setUText(bi, ut, &status);
  size_t count = 0;
  bool ok = !U_FAILURE(status);
  if (ok) {
    ubrk_first(bi);
    while (ubrk_next(bi) != UBRK_DONE) {
      if (++count > limit) {
        ok = false;
        break;
      }
    }
  }
  ubrk_close(bi);
  utext_close(ut);
  return ok;
}

}  // namespace fw::model_server

// What the renderer's screens and its field editing share about the
// fields on screen: which field an item edits, and whether typing there
// begins that edit. Not for use outside this folder.
#pragma once

#include <memory>
#include <string>

#include "ios_layer/uikit/text_field.h"
#include "ios_layer/uikit/ui_driver.h"

namespace pelk::ui::term::detail {

// The first visible field inside view (view itself when it is one).
std::shared_ptr<TextField> FirstField(const std::shared_ptr<View> &view);
// The field an item edits: the field itself, or a row's first field; none
// when that field takes no typing.
std::shared_ptr<TextField> FieldOf(const ScreenElement &e);
// A row's detail button, which "i" taps.
bool HasDetailButton(const ScreenElement &e);
// Text typed on the item goes into its field, the edit beginning with it:
// the item shows a field that takes typing, and no key of the text means
// something else there (Space on a switch, "i" on a detail button).
bool TypingGoesToField(const ScreenElement &e);
// The item shows field (it is the field, or a row holding it).
bool Holds(const ScreenElement &e, const std::shared_ptr<TextField> &field);
// Two sentences of a message: a space between them, unless the first ends
// in a full-width mark (CJK text runs on without one).
std::string JoinSentences(const std::string &first, const std::string &second);

}  // namespace pelk::ui::term::detail

// The renderer's own words by key, and what its two sources share: the
// screens (terminal_view.cpp) and the mail composer's lines
// (terminal_mail.cpp). Not for use outside this folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelk::ui::term::detail {

constexpr std::string_view kBackKey = "UI_TERMINAL_BACK";
constexpr std::string_view kHelpKey = "UI_TERMINAL_HELP";
constexpr std::string_view kOnKey = "UI_TERMINAL_ON";
constexpr std::string_view kOffKey = "UI_TERMINAL_OFF";
constexpr std::string_view kOffLimitsKey = "UI_TERMINAL_OFF_LIMITS";
constexpr std::string_view kTooSmallKey = "UI_TERMINAL_TOO_SMALL";
constexpr std::string_view kMailToKey = "UI_TERMINAL_MAIL_TO";
constexpr std::string_view kMailSubjectKey = "UI_TERMINAL_MAIL_SUBJECT";
constexpr std::string_view kMailAttachmentKey = "UI_TERMINAL_MAIL_ATTACHMENT";
constexpr std::string_view kMailBytesKey = "UI_TERMINAL_MAIL_BYTES";
constexpr std::string_view kMailSendKey = "UI_TERMINAL_MAIL_SEND";
constexpr std::string_view kMailSaveKey = "UI_TERMINAL_MAIL_SAVE";
constexpr std::string_view kMailCancelKey = "UI_TERMINAL_MAIL_CANCEL";
constexpr std::string_view kMailSentKey = "UI_TERMINAL_MAIL_SENT";
constexpr std::string_view kMailSavedKey = "UI_TERMINAL_MAIL_SAVED";
constexpr std::string_view kMailNotWrittenKey = "UI_TERMINAL_MAIL_NOT_WRITTEN";
constexpr std::string_view kMailDiscardQuestionKey = "UI_TERMINAL_MAIL_DISCARD_QUESTION";
constexpr std::string_view kMailDiscardKey = "UI_TERMINAL_MAIL_DISCARD";
constexpr std::string_view kMailSaveDraftKey = "UI_TERMINAL_MAIL_SAVE_DRAFT";
constexpr std::string_view kMailKeepWritingKey = "UI_TERMINAL_MAIL_KEEP_WRITING";
constexpr std::string_view kMailNoRecipientKey = "UI_TERMINAL_MAIL_NO_RECIPIENT";
constexpr std::string_view kMailBadRecipientKey = "UI_TERMINAL_MAIL_BAD_RECIPIENT";
constexpr std::string_view kMailLineBreakKey = "UI_TERMINAL_MAIL_LINE_BREAK";
constexpr std::string_view kMailNoRandomKey = "UI_TERMINAL_MAIL_NO_RANDOM";
constexpr std::string_view kMailNotWritableKey = "UI_TERMINAL_MAIL_NOT_WRITABLE";
constexpr std::string_view kPasteCutKey = "UI_TERMINAL_PASTE_CUT";
constexpr std::string_view kPasteRefusedKey = "UI_TERMINAL_PASTE_REFUSED";
constexpr std::string_view kPasteDigitsOnlyKey = "UI_TERMINAL_PASTE_DIGITS_ONLY";
constexpr std::string_view kPasteNotAllowedKey = "UI_TERMINAL_PASTE_NOT_ALLOWED";
constexpr std::string_view kDisabledKey = "UI_TERMINAL_DISABLED";
constexpr std::string_view kButtonOffKey = "UI_TERMINAL_BUTTON_OFF";

// text's lines, each line break kept as a break between two lines.
inline std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
        if (nl == std::string::npos)
            return lines;
        start = nl + 1;
    }
}

}  // namespace pelk::ui::term::detail

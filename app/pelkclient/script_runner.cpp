#include "app/pelkclient/script_runner.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/services/localized_text.h"
#include "ios_layer/foundation/bundle.h"
#include "ios_layer/uikit/window.h"

namespace pelk::app {
namespace {

// The first line of a driver error (the rest is the screen, printed anyway).
std::string firstLine(const std::string &text) {
    return text.substr(0, text.find('\n'));
}

bool contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

std::string secondsText(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

}  // namespace

bool textKeyExists(std::string_view key) {
    std::shared_ptr<const ios::Bundle> en =
        ios::Bundle::main_bundle()->language_bundle(kLanguageEnglish);
    if (!en) {
        return false;
    }
    // A text no table holds: what a missing key answers with.
    static constexpr std::string_view kMissing = "\x01missing";
    return en->localized_string(key, kMissing, kLocalizedTable) != kMissing;
}

ScriptRunner::ScriptRunner(Script script, ui::ScreenAccess &screen, Printer print, Hooks hooks)
    : script_(std::move(script)),
      screen_(screen),
      view_(screen),
      print_(std::move(print)),
      hooks_(std::move(hooks)) {}

std::string ScriptRunner::resolve(const ScriptText &text) const {
    return text.is_key ? localized_text(text.value) : text.value;
}

void ScriptRunner::post_notice(const std::string &text) {
    notices_.push_back(text);
    view_.post_banner(text);
}

std::string ScriptRunner::printedScreen() {
    std::vector<ui::term::Line> lines = view_.render(kPrintWidth, kPrintHeight);
    // The last line is the terminal's key help (or a refused step, which
    // the failure names anyway); the screen is drawn tall, so blank lines
    // fill the rest.
    if (!lines.empty()) {
        lines.pop_back();
    }
    while (!lines.empty() && lines.back().text.find_first_not_of(' ') == std::string::npos) {
        lines.pop_back();
    }
    std::string out;
    bool blank_before = false;
    for (const ui::term::Line &l : lines) {
        // The alert box sits at the bottom of the tall screen: the filler
        // above it goes, one blank line stays.
        const bool blank = l.text.find_first_not_of(' ') == std::string::npos;
        if (blank && blank_before) {
            continue;
        }
        blank_before = blank;
        out += "  " + l.text + "\n";
    }
    return out;
}

std::string ScriptRunner::screenText() {
    std::string text = screen_.snapshot();
    for (const std::string &n : notices_) {
        text += n + "\n";
    }
    return text;
}

ScriptRunner::State ScriptRunner::step(ios::Clock::TimePoint now) {
    if (state_ != State::kRunning) {
        return state_;
    }
    if (next_ >= script_.steps.size()) {
        state_ = State::kPassed;
        return state_;
    }
    if (next_ == 0 && hooks_.ready) {
        if (!ready_deadline_) {
            ready_deadline_ = now + std::chrono::duration_cast<ios::Clock::Duration>(kReadyBound);
        }
        if (!hooks_.ready() && now < *ready_deadline_) {
            return state_;
        }
    }
    const ScriptStep &s = script_.steps[next_];
    std::string why;
    bool ok = false;
    try {
        ok = run(s, now, &why);
    } catch (const ui::UiDriverError &e) {
        why = firstLine(e.what());
    }
    if (!ok) {
        const bool secure = s.verb == Verb::kType;
        fail(s, why, !secure);
        return state_;
    }
    if (!deadline_) {
        ++next_;
        if (next_ >= script_.steps.size()) {
            state_ = State::kPassed;
        }
    }
    return state_;
}

void ScriptRunner::fail(const ScriptStep &step, const std::string &why, bool show_typed) {
    state_ = State::kFailed;
    failure_ =
        "line " + std::to_string(step.line) + ": " + describeStep(step, show_typed) + ": " + why;
    print_("FAILED " + failure_ + "\n" + printedScreen());
}

void ScriptRunner::tap(const std::string &text) {
    if (!screen_.alert()) {
        const std::vector<std::string> bar = screen_.bar_buttons();
        if (std::find(bar.begin(), bar.end(), text) != bar.end()) {
            if (text == bar.front() && text.rfind("< ", 0) == 0) {
                screen_.back();
            } else {
                screen_.tap_bar_button(text);
            }
            return;
        }
        for (const ui::RowInfo &r : screen_.rows()) {
            if (r.has_text(text)) {
                screen_.tap_row(text);
                return;
            }
        }
    }
    screen_.tap(text);
}

bool ScriptRunner::run(const ScriptStep &s, ios::Clock::TimePoint now, std::string *why) {
    const std::string line = "> line " + std::to_string(s.line) + ": ";
    const std::string a = s.texts.empty() ? std::string() : resolve(s.texts[0]);
    switch (s.verb) {
        case Verb::kTap:
            print_(line + describeStep(s, true) + "\n");
            tap(a);
            return true;
        case Verb::kDetail:
            print_(line + describeStep(s, true) + "\n");
            screen_.tap_accessory(a);
            return true;
        case Verb::kType: {
            screen_.focus(a);
            std::shared_ptr<ui::TextField> field = screen_.editing_field();
            if (!field) {
                *why = "the field takes no typing";
                return false;
            }
            const bool secure = field->secure_text_entry();
            print_(line + describeStep(s, !secure) + "\n");
            screen_.clear_field();
            screen_.type(resolve(s.texts[1]));
            return true;
        }
        case Verb::kReturn:
            print_(line + describeStep(s, true) + "\n");
            screen_.press_return();
            return true;
        case Verb::kToggle:
            print_(line + describeStep(s, true) + "\n");
            screen_.toggle(a);
            return true;
        case Verb::kAlert:
            print_(line + describeStep(s, true) + "\n");
            screen_.tap_alert_action(a);
            return true;
        case Verb::kBack:
            print_(line + describeStep(s, true) + "\n");
            screen_.back();
            return true;
        case Verb::kMailTo: {
            print_(line + describeStep(s, true) + "\n");
            std::shared_ptr<ui::MailComposeViewController> mail = screen_.mail();
            if (!mail) {
                *why = "no mail composer on screen";
                return false;
            }
            mail->set_to_recipients({a});
            return true;
        }
        case Verb::kMail: {
            print_(line + describeStep(s, true) + "\n");
            // Held across the finish: the delegate may close the composer.
            std::shared_ptr<ui::MailComposeViewController> mail = screen_.mail();
            screen_.finish_mail(a == "send"   ? ui::MailComposeResult::kSent
                                : a == "save" ? ui::MailComposeResult::kSaved
                                              : ui::MailComposeResult::kCancelled);
            if (mail && !mail->failure().empty()) {
                *why = "the mail was not written: " + mail->failure();
                return false;
            }
            return true;
        }
        case Verb::kWaitFor:
        case Verb::kWaitGone: {
            if (!deadline_) {
                print_(line + describeStep(s, true) + "\n");
                deadline_ = now + std::chrono::duration_cast<ios::Clock::Duration>(
                                      std::chrono::duration<double>(s.seconds));
            }
            const bool shows = contains(screenText(), a);
            if (shows == (s.verb == Verb::kWaitFor)) {
                deadline_.reset();
                return true;
            }
            if (now >= *deadline_) {
                deadline_.reset();
                *why = "\"" + a + "\" " +
                       (s.verb == Verb::kWaitFor ? "did not show" : "did not go") + " within " +
                       secondsText(s.seconds) + " s";
                return false;
            }
            return true;
        }
        case Verb::kWaitFile: {
            if (!deadline_) {
                print_(line + describeStep(s, true) + "\n");
                deadline_ = now + std::chrono::duration_cast<ios::Clock::Duration>(
                                      std::chrono::duration<double>(s.seconds));
            }
            if (::access(a.c_str(), F_OK) == 0) {
                deadline_.reset();
                return true;
            }
            if (now >= *deadline_) {
                deadline_.reset();
                *why = "\"" + a + "\" did not appear within " + secondsText(s.seconds) + " s";
                return false;
            }
            return true;
        }
        case Verb::kPause:
            if (!deadline_) {
                print_(line + describeStep(s, true) + "\n");
                deadline_ = now + std::chrono::duration_cast<ios::Clock::Duration>(
                                      std::chrono::duration<double>(s.seconds));
            }
            if (now >= *deadline_) {
                deadline_.reset();
            }
            return true;
        case Verb::kExpect:
        case Verb::kExpectNot: {
            print_(line + describeStep(s, true) + "\n");
            const bool shows = contains(screenText(), a);
            if (shows != (s.verb == Verb::kExpect)) {
                *why = "\"" + a + "\" " + (shows ? "is on screen" : "is not on screen");
                return false;
            }
            return true;
        }
        case Verb::kExpectBadge: {
            print_(line + describeStep(s, true) + "\n");
            const long badge = ui::Application::shared().icon_badge_number();
            if (badge != s.number) {
                *why = "the badge is " + std::to_string(badge);
                return false;
            }
            return true;
        }
        case Verb::kDump:
            print_(line + "dump\n" + printedScreen());
            return true;
        case Verb::kBackground:
            print_(line + describeStep(s, true) + "\n");
            if (hooks_.background) {
                hooks_.background();
            }
            return true;
        case Verb::kNotice:
            print_(line + describeStep(s, true) + "\n");
            if (!hooks_.open_notice || !hooks_.open_notice()) {
                *why = "no notice was delivered";
                return false;
            }
            return true;
    }
    *why = "unknown step";
    return false;
}

}  // namespace pelk::app

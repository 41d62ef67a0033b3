#include "ios_layer/uikit/mail_compose.h"

#include <atomic>

#include "ios_layer/uikit/ui_thread.h"

namespace pelk::ui {
namespace {

std::atomic<bool> &can_send() {
    static std::atomic<bool> can{false};
    return can;
}

}  // namespace

bool MailComposeViewController::can_send_mail() {
    return can_send().load();
}

void MailComposeViewController::set_can_send_mail(bool can) {
    can_send().store(can);
}

void MailComposeViewController::finish(MailComposeResult result) {
    PELK_UI_ASSERT_MAIN();
    auto keep = shared_from_this();
    if (auto d = delegate_.lock()) {
        d->did_finish(*this, result);
    }
}

}  // namespace pelk::ui

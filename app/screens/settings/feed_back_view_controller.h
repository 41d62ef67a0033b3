// FeedBackViewController: the fault report. Its switch turns detailed
// logging (level 4, DEBUG; off is 3, NOTICE) on or off at once for the app,
// for the running tunnel and, through the shared "logLevel" item, for every
// later start of the extension. Its log row collects the logs of both
// programs into one archive, saying so while it waits, and opens a
// pre-filled mail with what could be had attached and named.
#pragma once

#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services/screen_foundation.h"
#include "app/services/vpn_manager.h"
#include "ios_layer/foundation/value.h"
#include "ios_layer/uikit/mail_compose.h"
#include "ios_layer/uikit/table_view.h"

namespace pelk::app {

class FeedBackViewController : public BaseViewController,
                               public ui::TableViewDataSource,
                               public ui::TableViewDelegate,
                               public ui::MailComposeDelegate {
public:
    // Gathers the logs and completes, on any thread, with what it could
    // gather; may never complete while a collection already runs.
    using LogCollector = std::function<void(std::function<void(LogCollection)> completion)>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr const char *kAttachmentMimeType = "image/png/txt/zip";

    // The VPN manager's "clickButton" collection unless replaced (tests).
    void setLogCollector(LogCollector collector) { collector_ = std::move(collector); }
    // The system clock unless replaced (tests).
    void setWallClock(WallClock clock) { clock_ = std::move(clock); }

    std::shared_ptr<ui::TableView> tableView();

    long number_of_sections(ui::TableView &table) override;
    long number_of_rows(ui::TableView &table, long section) override;
    std::shared_ptr<ui::TableViewCell> cell_for_row(ui::TableView &table,
                                                    ui::IndexPath path) override;
    double height_for_header(ui::TableView &table, long section) override;
    double height_for_footer(ui::TableView &table, long section) override;
    void did_select_row(ui::TableView &table, ui::IndexPath path) override;
    void did_finish(ui::MailComposeViewController &composer, ui::MailComposeResult result) override;

    // The switch's handler.
    void openAction(ui::Control &sender);

    // The device model: the machine name looked up in "HardwareModel" of
    // the main bundle, or the machine name itself.
    static std::string getMachineType();
    static std::string machineModel(const std::string &machine);
    // The system and its version, as the platform reports them
    // (ios::system_info(): "Linux 6.1.0-28-amd64").
    static std::string systemVersion();
    // The stored log level's integer reading (0 when absent or not a number).
    static long storedLogLevel();

    // "yyyy-MM-dd HH:mm:ss" and "yyyyMMddHHmmss" of the clock's local time.
    std::string currentdateToString() const;
    std::string attachmentName() const;
    // The mail's body in the current language; its last lines say what the
    // attachment holds and which logs are missing and why.
    std::string mailBody(const LogCollection &collected) const;
    static std::string logsNotice(const LogCollection &collected);
    // Whether the log row shows that logs are being collected.
    bool isCollecting() const { return collecting_; }

    // Forgets a report under way or waiting for its screen (tests).
    static void resetReportUnderWay();

protected:
    void view_did_load() override;
    void view_will_appear(bool animated) override;
    void view_did_appear(bool animated) override;
    void view_will_disappear(bool animated) override;

private:
    struct Report;
    // The report under way outlives the screen that asked for it: its
    // collection ends on whichever fault-report screen shows by then, or
    // waits for the next one.
    static Report &report();
    // The collection ended: its mail opens on the fault-report screen shown
    // now, or on the next one.
    static void collectionEnded(uint64_t number, LogCollection collected);
    // Whether this screen still belongs to its navigation (it was not
    // popped).
    bool inNavigation() const;

    void composeMail(LogCollection collected);
    // Shows the composer, once nothing else is shown over this screen.
    void presentMail(std::shared_ptr<ui::MailComposeViewController> composer);
    struct tm localTime() const;
    // The log row's text: what it does, or that logs are being collected.
    void showCollecting(bool collecting);

    std::shared_ptr<TitleAndSwichButtonCell> vpnSwichCell_;
    std::shared_ptr<ui::TableView> tableView_;
    LogCollector collector_;
    WallClock clock_;
    bool collecting_ = false;
    std::weak_ptr<ui::Label> logLabel_;
    // How often the mail waited for a screen over this one to go, and since
    // when: the wait is logged once, and once more with its count when the
    // mail shows.
    int mailWaits_ = 0;
    std::chrono::steady_clock::time_point mailWaitSince_{};
};

}  // namespace pelk::app

// What the parts of the main screen share (the list, the connection half
// and the result waiters): the keys of the switch row's state texts, the
// process-wide state of the result handling, and the presentation of an
// alert from the screen.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "ios_layer/uikit/view_controller.h"

namespace pelk::app {

inline constexpr const char *kStateDisconnected = "UI_STATES_DISCONNECTED";
inline constexpr const char *kStateConnecting = "UI_STATES_CONNECTING";
inline constexpr const char *kStateConnected = "UI_STATES_CONNECTED";
inline constexpr const char *kStateDisconnecting = "UI_STATES_DISCONNECTING";
// The status line while no poll has told whether a tunnel runs.
inline constexpr const char *kWaitForStatusKey = "UI_MAIN_WAIT_STATUS";
// The status line after a tap that waits for the connection to be on or
// off; it goes once the row has settled.
inline constexpr const char *kWaitChangingKey = "UI_MAIN_WAIT_CHANGING";
// The alert of a start that did not go out; the reason follows on its own
// line.
inline constexpr const char *kStartRefusedKey = "UI_START_REFUSED";

// The process-wide state of the result handling, one of each for the whole
// app: a connect-result waiter runs and its outcome is not settled; the
// first-connect failure alert is on screen; the reconnection waiter's once
// guard and count; the waiters whose worker has not ended.
inline std::atomic<bool> g_connectionWaiter{false};
inline std::atomic<bool> g_firstConnFailAlert{false};
inline std::atomic<bool> g_reconnectWaitOnce{false};
inline std::atomic<int> g_reconnectWaitersStarted{0};
inline std::atomic<int> g_runningWaiters{0};

// Presents vc from screen, or, while screen's container already presents a
// form, from the topmost form (never from an alert). False when neither
// can present now.
bool presentFromScreen(ui::ViewController &screen, std::shared_ptr<ui::ViewController> vc);

// The mark that a result waiter, or the login form it opened, answers for
// the connection under way: while it is set, a tunnel that comes up
// connecting gets no waiter (and no login form) of its own.
void setConnectionWaiter(bool held);

// An alert without title: message, one button titled with the text of
// buttonKey in style, onButton (may be empty) after the button.
bool presentScreenAlert(ui::ViewController &screen, std::string message, const char *buttonKey,
                        ui::AlertActionStyle style, std::function<void()> onButton);

}  // namespace pelk::app

// Small pieces both profile forms use.
#pragma once

#include <functional>
#include <string>

#include "app/screens/profiles/profile_checks.h"
#include "ios_layer/uikit/table_view.h"
#include "ios_layer/uikit/view_controller.h"

namespace pelk::app {

// "%ld%ld" of section and row: one reuse identifier per row, so that each
// row gets its own cell back, typed text included, at every reload.
std::string rowIdentifier(ui::IndexPath path);

// An alert without title: the text as message and one OK button that only
// closes it, presented by screen, animated.
void presentMessageAlert(ui::ViewController &screen, const std::string &message);

// The alert text for an address with problem (not AddressProblem::kNone):
// what is wrong with it, naming the scheme, the port or the path typed.
std::string addressProblemText(std::string_view address, AddressProblem problem);

// The question on leaving a form with what the person entered
// ("UI_SURE_SAVECONFIG"): "UI_YES" runs save, "UI_NO" runs leave. Presented
// by screen, animated.
void presentSaveQuestion(ui::ViewController &screen, std::function<void()> save,
                         std::function<void()> leave);

// After a save or an edit the system refused: asks for the system's VPN
// configurations once more, and names the VPN service in the alert when it
// cannot be reached ("UI_SAVE_FAILE_NO_SERVICE", or why: a folder on the way
// this user may not enter, a service that refuses this user), else
// "UI_SAVE_FAILE". The
// alert comes on the main queue, while screen is still there; shown runs
// there after it in any case.
void presentSaveFailure(ui::ViewController &screen, std::function<void()> shown);

}  // namespace pelk::app

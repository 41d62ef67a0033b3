// What the settings screens' tests read of a screen on the terminal.
#pragma once

#include <string>

#include "ios_layer/uikit/terminal/terminal_view.h"

namespace pelk::app::test {

// The terminal the settings screens' tests draw on.
inline constexpr int kScreenColumns = 100;
inline constexpr int kScreenRows = 30;

// The text of the line that holds the focus when view is rendered at
// width x height; empty when no line holds it.
inline std::string focused_line(ui::term::TerminalView &view, int width = kScreenColumns,
                                int height = kScreenRows) {
    for (const ui::term::Line &l : view.render(width, height)) {
        if (l.focused) {
            return l.text;
        }
    }
    return std::string();
}

}  // namespace pelk::app::test

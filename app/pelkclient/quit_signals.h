// SIGTERM, SIGHUP and SIGINT end the app as F10 does: the main run loop
// stops, and the program's end runs (the tunnel started for the logs
// stopped, work on the pool awaited, the service's connection closed)
// instead of the process dying where it stands. The signal is written to a
// pipe that the main run loop watches. After the first, the signals' own
// actions are back: a second one ends the program at once.
#pragma once

#include <signal.h>

namespace pelk::app {

class QuitSignals {
public:
    QuitSignals();
    ~QuitSignals();
    QuitSignals(const QuitSignals &) = delete;
    QuitSignals &operator=(const QuitSignals &) = delete;

    // True when the handlers are in place.
    bool installed() const { return installed_; }
    // The signal that asked the program to end; 0 when none came.
    int received() const;

private:
    void restore();

    int fds_[2] = {-1, -1};
    bool installed_ = false;
    struct sigaction old_[3] = {};
};

}  // namespace pelk::app

// The mark of the connection this app last started, kept in the user
// defaults: the newest result the extension had written right before that
// start. An app that starts while that connection is still under way (the
// app before it quit, or was ended, with the login form open) reads the
// connection's results from its beginning, so it finds the first connect and
// the link selection that came before it and opens the login form the
// extension waits for, instead of waiting for a first connect long past.
#pragma once

#include <optional>
#include <string>

#include "app/services/result_wait.h"

namespace pelk::app {

// The user-defaults key: {"name": connection name, "version": the mark}.
inline constexpr std::string_view kConnectionMarkKey = "connectionResultMark";

// Notes mark for the connection about to start; a mark that could not be
// read forgets the older one instead.
void rememberConnectionMark(const std::string &connectionName, const AppEXResultWait &mark);
// The noted mark when it is of a connection named connectionName.
std::optional<AppEXResultWait> rememberedConnectionMark(const std::string &connectionName);
// The connection came up or ended: its results are no longer needed.
void forgetConnectionMark();

// Where the results of the connection that enters "connecting" begin. The
// sources, in the order they count:
//   1. the mark the screen took right before it asked for the start (used
//      once; one that could not be read gives way to a readable poll mark);
//   2. the newest result before the last poll that did not see the tunnel
//      connecting (a start the screen did not ask for);
//   3. before any such poll, the mark an earlier run of the app kept for a
//      connection of that name (remembered above);
//   4. the newest result now.
// Older results belong to earlier connections.
class ConnectionResultOrigin {
public:
    // The screen is about to ask for a start; the mark is kept for a later
    // run of the app too.
    void requestStart(const std::string &connectionName, AppEXResultWait mark);
    // The screen's start will not come (stopped, refused).
    void dropRequest() { request_.reset(); }
    bool startRequested() const { return request_.has_value(); }
    // A poll that saw no connection running, with the mark taken before it.
    void polledIdle(AppEXResultWait mark) { poll_ = mark; }
    // The origin of the connection named connectionName that has just entered
    // "connecting" (source 1 is used up); `earlierRun` is set when source 3
    // gave it and `armedNow` when source 4 did.
    struct Taken {
        AppEXResultWait mark;
        bool earlierRun = false;
        bool armedNow = false;
    };
    Taken take(const std::string &connectionName);
    // Where the connected monitor starts reading events: the later of the
    // last connection's origin and the last idle poll; the newest result now
    // when neither can be read.
    AppEXResultWait monitorStart() const;

private:
    std::optional<AppEXResultWait> request_;
    std::optional<AppEXResultWait> poll_;
    std::optional<AppEXResultWait> connection_;
};

}  // namespace pelk::app

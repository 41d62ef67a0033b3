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

}  // namespace pelk::app

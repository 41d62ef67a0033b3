// Privilege bracket and command runner of the host network layer.
//
// Every change to the host's network (addresses, links, routes, DNS) runs
// inside the bracket: CAUZ_ExecuteAsAdmin takes the process-wide lock and
// checks that the process may change the network, CAUZ_ExecuteFreeadmin
// releases it. On this system the right to change the network is
// CAP_NET_ADMIN, which the privileged process holds for its whole life:
// the bracket checks it (capget) and logs the outcome; it never switches
// user ids.
//
// Changes are made through rtnetlink, interface requests or files, and the
// few host programs that are run (resolvectl) are started by argv from a
// fixed absolute path, never through a shell. Each change is logged with the
// command line the layer has always logged for it, so that the log reads
// the same whichever way the change is carried out.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

// The bracket's lock; it exists from static initialisation on, so no
// bracket can run before it. Not recursive: no bracket opens inside another.
extern std::mutex *g_pstAUZLock;

// 1 when the process holds CAP_NET_ADMIN in its effective set, else 0;
// logs "[%lu][Check user][has root rights]" or "...[has not root rights]".
uint32_t CAUZ_HasAdminRights();
// Takes g_pstAUZLock, then logs "[Get root rights][no need]" when the
// process may change the network, else "[Get root rights][failed,
// errno:1]": the change that follows runs with the rights the process has.
void CAUZ_ExecuteAsAdmin();
// Logs "[Free root rights][success]" when the process holds the right,
// else "[Free root rights][no need]"; no id changes.
void CAUZ_LoggedOnUser();
// CAUZ_LoggedOnUser, then releases g_pstAUZLock.
void CAUZ_ExecuteFreeadmin();

// The bracket as a scope.
class CauzBracket {
public:
    CauzBracket() { CAUZ_ExecuteAsAdmin(); }
    ~CauzBracket() { CAUZ_ExecuteFreeadmin(); }
    CauzBracket(const CauzBracket &) = delete;
    CauzBracket &operator=(const CauzBracket &) = delete;
};

// Runs one host program and waits for it: argv[0] is its absolute path
// (no search of PATH, no shell), argv ends with nullptr; its standard
// streams are /dev/null, its environment holds only PATH and LC_ALL=C, and
// it inherits no other descriptor. `text` is the command line as logged
// ("[%lu][dns cmd][cmd is %s]"). 0 when the program ran and exited with
// status 0; 1 for a NULL text or argv, a relative program path, a program
// that cannot be started ("[dns cmd failed][reason: popen failed]") or one
// that exits with another status or a signal (logged with it).
uint32_t NETF_OpenCmd(const char *text, const char *const argv[]);

// A change made inside the process (netlink, a file), logged like a command:
// "[dns cmd][cmd is %s]", the change, "[dns cmd][cmd finish]". 0 when the
// change reports success, else 1. Runs under the caller's bracket.
uint32_t NETF_RunChange(const char *text, const std::function<bool()> &change);

// Test seam: when set, NETF_OpenCmd hands the argv to this function instead
// of starting a process; it returns the exit status, or -1 for "could not
// be started". Every argv the runner would start passes through it.
using NetfSpawnFn = int32_t (*)(const char *const argv[]);
void NETF_SetSpawnHook(NetfSpawnFn hook);

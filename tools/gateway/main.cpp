// pelk-gateway: the far end of the client's gateway protocol, for tests and
// the demo. Serves until SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>
#include <sysexits.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/gateway/lib/gateway_config.h"
#include "tools/gateway/lib/gm_pki.h"
#include "tools/gateway/lib/gateway_server.h"
#include "tools/gateway/lib/tls_pki.h"

namespace {

constexpr const char *kVersion = "0.1.0";

// The exit statuses in the last paragraph are the sysexits values that parse_args and main return,
// so a new failure path there needs its line here.
void usage(std::FILE *out) {
    std::fprintf(out,
                 "Usage: pelk-gateway [OPTION]...\n"
                 "Serve the gateway side of first connect, link probing, login, logout,\n"
                 "password change, SMS code, host identity and the tunnel (frames over\n"
                 "TLS and GM-TLS, the UDP tunnel, DHCP) for tests and the demo.\n"
                 "\n"
                 "  -c, --config=FILE      accounts, answers, listeners and faults (JSON)\n"
                 "  -l, --listen=ADDR:PORT listen with TLS on ADDR:PORT as well (repeatable;\n"
                 "                         port 0 picks a free port)\n"
                 "  -g, --gm-listen=ADDR:PORT  listen with GM-TLS on ADDR:PORT (repeatable)\n"
                 "      --cert-dir=DIR     load ca.pem, server.pem and server.key (and the\n"
                 "                         gm-*.pem/key files for GM-TLS) from DIR, or make\n"
                 "                         them there when DIR holds none\n"
                 "      --export-ca=FILE   write the test CA certificate (PEM) to FILE\n"
                 "      --export-gm-ca=FILE  write the GM test CA certificate (PEM) to FILE\n"
                 "      --ready-file=FILE  once listening, write one line per listener:\n"
                 "                         ADDR:PORT\n"
                 "      --log=FILE         append the request log to FILE (default: stderr)\n"
                 "      --log-format=FMT   text (default) or json, one record a line\n"
                 "      --tun=NAME         carry tunnel packets through the TUN device NAME\n"
                 "                         (needs a network namespace of its own; forwarding\n"
                 "                         is turned on there); without it the gateway\n"
                 "                         answers ICMP echo itself\n"
                 "      --control=PATH     take fault commands on the Unix socket PATH, one\n"
                 "                         JSON object a line\n"
                 "      --check            read the configuration, report, and exit\n"
                 "  -h, --help             show this help and exit\n"
                 "      --version          show the version and exit\n"
                 "\n"
                 "Without a certificate folder the gateway makes fresh test CAs in memory;\n"
                 "export them with --export-ca and --export-gm-ca so a client can trust them.\n"
                 "\n"
                 "Exit status: 0 after a clean stop, 64 for a usage error, 66 when a file\n"
                 "cannot be read, 69 when a listener cannot be opened, 73 when a file\n"
                 "cannot be written, 78 for a bad configuration.\n");
}

// Fills out only after all checks have passed; on false it is left as it was. The protocol is the
// caller's to set.
bool parse_listen(const std::string &text, pelk::gw::ListenerConfig &out) {
    // Splits at the last colon. A colon at position 0 means an empty address, one at the very end
    // an empty port, and both are refused.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    std::string port = text.substr(colon + 1);
    // Digits only and at most five of them, so stoul below cannot throw, nor see the sign or
    // leading space it would otherwise accept.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) {
        return false;
    }
    unsigned long n = std::stoul(port);
    if (n > 65535 || !pelk::gw::link_word_from_text(text.substr(0, colon))) {
        return false;
    }
    out.address = text.substr(0, colon);
    out.port = static_cast<uint16_t>(n);
    return true;
}

// What the command line asked for, before it is merged with the configuration file. An empty path
// means that the option was not given, and main tests for that.
struct Options {
    std::string config_path;
    std::vector<pelk::gw::ListenerConfig> listen;
    std::string cert_dir;
    std::string export_ca;
    std::string export_gm_ca;
    std::string ready_file;
    std::string log_path;
    bool json_log = false;
    bool check = false;
    std::string tun_name;
    std::string control_path;
};

// Codes for options without a short letter. They start at 1000, above any character value, so they
// cannot clash with 'c' or 'h' in the same switch.
enum LongOnly {
    kCertDir = 1000,
    kExportCa,
    kExportGmCa,
    kReadyFile,
    kLog,
    kLogFormat,
    kCheck,
    kVersionOpt,
    kTun,
    kControl
};

// Returns -1 to go on, or the exit status.
int parse_args(int argc, char **argv, Options &o) {
    // The null third column makes getopt_long return the last column as its result; the all-null
    // row ends the table. A new option needs a row here, a case below and a line in usage.
    static const option kLong[] = {
        {"config", required_argument, nullptr, 'c'},
        {"listen", required_argument, nullptr, 'l'},
        {"gm-listen", required_argument, nullptr, 'g'},
        {"cert-dir", required_argument, nullptr, kCertDir},
        {"export-ca", required_argument, nullptr, kExportCa},
        {"export-gm-ca", required_argument, nullptr, kExportGmCa},
        {"ready-file", required_argument, nullptr, kReadyFile},
        {"log", required_argument, nullptr, kLog},
        {"log-format", required_argument, nullptr, kLogFormat},
        {"check", no_argument, nullptr, kCheck},
        {"tun", required_argument, nullptr, kTun},
        {"control", required_argument, nullptr, kControl},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOpt},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // A colon after a letter means that the option takes an argument, which is then found in
    // optarg.
    while ((c = getopt_long(argc, argv, "c:l:g:h", kLong, nullptr)) != -1) {
        switch (c) {
            case 'c':
                o.config_path = optarg;
                break;
            case 'l':
            // Both kinds of listener share this case and c tells them apart. Each use appends one,
            // so the order of the command line is kept.
            case 'g': {
                pelk::gw::ListenerConfig l;
                if (!parse_listen(optarg, l)) {
                    std::fprintf(stderr, "pelk-gateway: --%s: expected IPV4:PORT, got '%s'\n",
                                 c == 'l' ? "listen" : "gm-listen", optarg);
                    return EX_USAGE;
                }
                l.protocol = c == 'g' ? pelk::gw::Protocol::kGmTls : pelk::gw::Protocol::kTls;
                o.listen.push_back(l);
                break;
            }
            case kCertDir:
                o.cert_dir = optarg;
                break;
            case kExportCa:
                o.export_ca = optarg;
                break;
            case kExportGmCa:
                o.export_gm_ca = optarg;
                break;
            case kReadyFile:
                o.ready_file = optarg;
                break;
            case kLog:
                o.log_path = optarg;
                break;
            case kLogFormat:
                // Checked before the flag is set, so that a misspelt format stops the start
                // instead of silently meaning text.
                if (std::strcmp(optarg, "text") != 0 && std::strcmp(optarg, "json") != 0) {
                    std::fprintf(stderr, "pelk-gateway: --log-format: expected text or json\n");
                    return EX_USAGE;
                }
                o.json_log = std::strcmp(optarg, "json") == 0;
                break;
            case kCheck:
                o.check = true;
                break;
            case kTun:
                o.tun_name = optarg;
                break;
            case kControl:
                o.control_path = optarg;
                break;
            // Acts at once, without looking at the options behind it. EX_OK is 0, which is why
            // going on needs a different value, -1.
            case 'h':
                usage(stdout);
                return EX_OK;
            case kVersionOpt:
                std::printf("pelk-gateway %s\n", kVersion);
                return EX_OK;
            // getopt_long has already printed what was wrong with the option, so only the hint is
            // added.
            default:
                std::fprintf(stderr, "Try 'pelk-gateway --help' for more information.\n");
                return EX_USAGE;
        }
    }
    // Whatever is left after the options is refused, since the program takes no plain arguments.
    if (optind < argc) {
        std::fprintf(stderr, "pelk-gateway: unexpected argument '%s'\n", argv[optind]);
        return EX_USAGE;
    }
    return -1;
}

}  // namespace

// Runs in a fixed order: options, configuration, certificates, exported files, log, signal mask,
// gateway, ready file, then the wait for a stop signal. A failing step ends the program with its
// own exit status, before the later ones have had any effect.
int main(int argc, char **argv) {
    Options o;
    int rc = parse_args(argc, argv, o);
    if (rc >= 0) {
        return rc;
    }
    std::string error;
    pelk::gw::Config config;
    if (!o.config_path.empty()) {
        auto c = pelk::gw::load_config_file(o.config_path, error);
        if (!c) {
            std::fprintf(stderr, "pelk-gateway: %s\n", error.c_str());
            // rfind from position 0 tests for a prefix. The status depends on the wording of the
            // error: a text that starts with "cannot open" gives 66, any other 78. Changing that
            // message in the loader changes the exit status.
            return error.rfind("cannot open", 0) == 0 ? EX_NOINPUT : EX_CONFIG;
        }
        config = std::move(*c);
    }
    // Listeners from the command line come after those of the file and do not replace them.
    for (const auto &l : o.listen) {
        config.listeners.push_back(l);
    }
    // Set even when the options are absent, so the command line alone decides these two values,
    // whatever the loaded configuration held.
    config.tunnel.tun_name = o.tun_name;
    config.tunnel.control_path = o.control_path;
    // Tested after the merge, so a listener from either source is enough.
    if (config.listeners.empty()) {
        std::fprintf(stderr,
                     "pelk-gateway: no listener: give --listen or a configuration with "
                     "\"listeners\"\n");
        return EX_USAGE;
    }
    // Stops before certificates, files or sockets are touched, yet after the listener test, so a
    // configuration without listeners fails the check too.
    if (o.check) {
        std::printf("configuration ok: %zu listener(s), %zu account(s)\n", config.listeners.size(),
                    config.accounts.size());
        return EX_OK;
    }
    // The listener addresses go to the certificate functions together with the server name. Two
    // listeners on one address put it in the list twice.
    std::vector<std::string> ips;
    for (const auto &l : config.listeners) {
        ips.push_back(l.address);
    }
    auto pem = o.cert_dir.empty()
                   ? pelk::gw::make_test_pki(config.server_name, ips, error)
                   : pelk::gw::load_or_make_pki(o.cert_dir, config.server_name, ips, error);
    if (!pem) {
        std::fprintf(stderr, "pelk-gateway: certificates: %s\n", error.c_str());
        return EX_CANTCREAT;
    }
    // GM certificates are made only when a GM-TLS listener or their CA is asked for.
    std::optional<pelk::gw::GmPemBundle> gm;
    // Exporting the GM CA counts as a need of its own, even with no GM-TLS listener. The export
    // below relies on this when it reads gm->ca_cert.
    bool any_gm = !o.export_gm_ca.empty();
    for (const auto &l : config.listeners) {
        any_gm = any_gm || l.protocol == pelk::gw::Protocol::kGmTls;
    }
    if (any_gm) {
        gm = o.cert_dir.empty()
                 ? pelk::gw::make_gm_test_pki(config.server_name, ips, error)
                 : pelk::gw::load_or_make_gm_pki(o.cert_dir, config.server_name, ips, error);
        if (!gm) {
            std::fprintf(stderr, "pelk-gateway: GM certificates: %s\n", error.c_str());
            return EX_CANTCREAT;
        }
    }
    // Each file is written only when its path was given. The first failure ends the chain, so
    // error belongs to the file that failed.
    if ((!o.export_ca.empty() &&
         !pelk::gw::write_text_file(o.export_ca, pem->ca_cert, false, error)) ||
        (!o.export_gm_ca.empty() &&
         !pelk::gw::write_text_file(o.export_gm_ca, gm->ca_cert, false, error))) {
        std::fprintf(stderr, "pelk-gateway: %s\n", error.c_str());
        return EX_CANTCREAT;
    }
    std::FILE *log_file = stderr;
    if (!o.log_path.empty()) {
        // Append mode keeps the records of earlier runs.
        log_file = std::fopen(o.log_path.c_str(), "a");
        if (log_file == nullptr) {
            std::fprintf(stderr, "pelk-gateway: cannot write %s\n", o.log_path.c_str());
            return EX_CANTCREAT;
        }
    }

    // Block the stop signals before any thread starts, then wait for them here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A new thread inherits the mask of the thread that creates it. Without the block, a stop
    // signal would take its default action and end the process before gateway.stop() could run.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the client has closed would otherwise kill the process; with the
    // signal ignored, the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    pelk::gw::Gateway gateway(config, *pem, gm);
    // The sink is set before start(), so it is in place when the first request arrives.
    gateway.log().set_sink(log_file, o.json_log ? pelk::gw::RequestLog::Sink::kJson
                                                : pelk::gw::RequestLog::Sink::kText);
    if (!gateway.start(error)) {
        std::fprintf(stderr, "pelk-gateway: %s\n", error.c_str());
        return EX_UNAVAILABLE;
    }
    std::string ready;
    // Address and port are asked from the gateway, not taken from config, where a listener on a
    // free port still has 0.
    for (size_t i = 0; i < gateway.listener_count(); ++i) {
        ready += gateway.address(i) + ":" + std::to_string(gateway.port(i)) + "\n";
        std::fprintf(stderr, "pelk-gateway: listening on %s:%u (%s), UDP tunnel on port %u\n",
                     gateway.address(i).c_str(), gateway.port(i), gateway.protocol(i),
                     gateway.tunnel().udp_port(i));
    }
    // Written only once start() has succeeded, so a script can wait for the file and then connect.
    // The gateway is already running here, so a failed write has to stop it before returning.
    if (!o.ready_file.empty() && !pelk::gw::write_text_file(o.ready_file, ready, false, error)) {
        std::fprintf(stderr, "pelk-gateway: %s\n", error.c_str());
        gateway.stop();
        return EX_CANTCREAT;
    }
    int sig = 0;
    // Takes a pending SIGINT or SIGTERM without a handler, which needs both to be blocked as
    // above. A signal that came during the start is still pending and ends the wait at once.
    sigwait(&stop_signals, &sig);
    std::fprintf(stderr, "pelk-gateway: stopping on signal %d\n", sig);
    // Stopping comes before the log file is closed, because the gateway's log writes to that same
    // file. stderr was not opened here and stays open.
    gateway.stop();
    if (log_file != stderr) {
        std::fclose(log_file);
    }
    return EX_OK;
}

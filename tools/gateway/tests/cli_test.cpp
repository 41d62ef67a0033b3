// The pelk-gateway program: options, exit codes, certificates and the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/gateway/tests/tls_client.h"
#include "tools/gateway/lib/wire_format.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::gw {
namespace {

namespace fs = std::filesystem;

// A status of -1 means that the program could not be started or did not exit by itself, so it
// never equals an expected exit code.
struct RunResult {
    int status = -1;
    std::string output;
};

// The arguments pass through a shell, so they must be quoted where needed. Standard error joins
// the output because messages are looked for in both. The call blocks until the program ends, so
// it suits only runs that exit.
RunResult run_gateway(const std::string &args) {
    std::string cmd = std::string(PELK_GATEWAY_BIN) + " " + args + " 2>&1";
    RunResult r;
    std::FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    // Reads to the end before pclose, so that long output cannot leave the program stuck on a full
    // pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        r.output.append(buf, n);
    }
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A file that cannot be opened gives an empty string, so a missing file shows up in the caller's
// comparison.
std::string read_text(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    void TearDown() override {
        // The check matters: kill with -1 would signal each process the user may signal. A
        // positive id is left only when a test ended before stop.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void write(const std::string &name, const std::string &text) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a program reads it.
        std::ofstream(dir_ / name) << text;
    }

    // Starts the program in the background and waits for its ready file.
    bool spawn(std::vector<std::string> args) {
        args.insert(args.begin(), PELK_GATEWAY_BIN);
        args.push_back("--ready-file=" + (dir_ / "ready").string());
        pid_ = fork();
        if (pid_ == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDERR_FILENO);
            std::vector<char *> argv;
            // argv points into the strings of args, which must stay unchanged until execv. The
            // null pointer after them ends the list.
            for (auto &a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and buffers copied from
            // the test process, which exit would run and write a second time.
            _exit(127);
        }
        // A program that dies early is noticed only after the full 30 seconds, when the file is
        // still missing.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(dir_ / "ready") && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fs::exists(dir_ / "ready");
    }

    // Returns the exit code, or -1 if the signal itself killed the program; a 0 thus shows that it
    // handled SIGTERM. Resetting pid_ keeps TearDown from signalling a process that is gone.
    int stop() {
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::vector<uint16_t> ready_ports() {
        std::vector<uint16_t> ports;
        std::istringstream in(read_text(dir_ / "ready"));
        std::string line;
        while (std::getline(in, line)) {
            ports.push_back(static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1))));
        }
        return ports;
    }

    // folder_ must be declared before dir_, since members are initialised in that order and dir_
    // is taken from it.
    pelk_test::TempDir folder_{"pelk-gw-cli"};
    fs::path dir_ = folder_.path();
    pid_t pid_ = -1;
};

TEST_F(CliTest, OptionsAndExitCodes) {
    write("bad.json", R"({"listeners": [{"address": "localhost"}]})");
    write("good.json", R"({"listeners": [{"address": "127.0.0.1"}], "accounts": [{"user": "a"}]})");
    struct Case {
        const char *name;
        std::string args;
        int status;
        std::string says;
    };
    const std::string d = dir_.string();
    // The codes follow sysexits.h: 64 for wrong usage, 66 for a missing input file, 78 for a bad
    // configuration. Cases about other options pass a valid listener, so "no listener" cannot hide
    // the expected message; 65536 is one above the highest port.
    const std::vector<Case> cases = {
        {"help", "--help", 0, "Usage: pelk-gateway [OPTION]..."},
        {"short help", "-h", 0, "--export-ca=FILE"},
        {"version", "--version", 0, "pelk-gateway "},
        {"unknown option", "--bogus", 64, "Try 'pelk-gateway --help'"},
        {"stray argument", "-l 127.0.0.1:0 extra", 64, "unexpected argument 'extra'"},
        {"listen without port", "--listen 127.0.0.1", 64, "expected IPV4:PORT"},
        {"listen on a name", "--listen localhost:443", 64, "expected IPV4:PORT"},
        {"port too large", "--gm-listen 127.0.0.1:65536", 64, "--gm-listen"},
        {"no listener", "", 64, "no listener"},
        {"log format", "-l 127.0.0.1:0 --log-format=xml", 64, "text or json"},
        {"missing config", "-c " + d + "/none.json", 66, "cannot open"},
        {"bad config", "-c " + d + "/bad.json", 78, "listener.address"},
        {"check", "-c " + d + "/good.json --check", 0, "1 listener(s), 1 account(s)"},
        {"example configuration", std::string("-c ") + PELK_GATEWAY_EXAMPLE + " --check", 0,
         "3 listener(s), 4 account(s)"},
    };
    for (const Case &c : cases) {
        RunResult r = run_gateway(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << "\n" << r.output;
    }
}

TEST_F(CliTest, ServesUntilTerminatedAndLogsJson) {
    write("gw.json", R"({"first_connect": {"client_name": "cli"},
                         "accounts": [{"user": "alice", "password": "pw"}]})");
    // Port 0 lets the system choose free ports, so parallel runs do not collide; the real numbers
    // come from the ready file.
    ASSERT_TRUE(spawn({"-c", (dir_ / "gw.json").string(), "-l", "127.0.0.1:0", "-g", "127.0.0.3:0",
                       "--export-ca=" + (dir_ / "ca.pem").string(),
                       "--export-gm-ca=" + (dir_ / "gm-ca.pem").string(),
                       "--log=" + (dir_ / "log").string(), "--log-format=json"}));
    std::vector<uint16_t> ports = ready_ports();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_NE(read_text(dir_ / "gm-ca.pem").find("BEGIN CERTIFICATE"), std::string::npos);

    test::TlsClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", ports[0], read_text(dir_ / "ca.pem")));
    FirstConnectRequest req{"IOS64", "127.0.0.1", 1};
    ASSERT_TRUE(c.send(encode_first_connect_request(req)));
    std::vector<uint8_t> reply = c.read_all();
    // A 16-byte head and a 776-byte body make 792 bytes. Asserting this first keeps the read at
    // offset 536 (16 + 520) inside the reply.
    ASSERT_EQ(reply.size(), 16u + 776u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&reply[16 + 520]), "cli");

    // The program is stopped before the log is read, so that its entries have been written.
    EXPECT_EQ(stop(), 0);
    std::string log = read_text(dir_ / "log");
    EXPECT_NE(log.find(R"("kind":"first_connect")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("domain":"127.0.0.1")"), std::string::npos) << log;
}

TEST_F(CliTest, CertificateFolderIsMadeOnceAndReused) {
    const std::string certs = (dir_ / "certs").string();
    ASSERT_TRUE(spawn({"-l", "127.0.0.1:0", "--cert-dir=" + certs,
                       "--export-ca=" + (dir_ / "ca1.pem").string()}));
    EXPECT_EQ(stop(), 0);
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "certs" / "server.key").c_str(), &st), 0);
    // The private key may be read and written by its owner only; the mask drops the file type bits
    // from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Without this, spawn would find the old ready file and return before the second program is
    // up.
    fs::remove(dir_ / "ready");
    ASSERT_TRUE(spawn({"-l", "127.0.0.1:0", "--cert-dir=" + certs,
                       "--export-ca=" + (dir_ / "ca2.pem").string()}));
    EXPECT_EQ(stop(), 0);
    // Equal texts show that the second start loaded the CA from the folder, as a newly made
    // certificate would differ.
    EXPECT_EQ(read_text(dir_ / "ca1.pem"), read_text(dir_ / "ca2.pem"));
    EXPECT_EQ(read_text(dir_ / "ca1.pem"), read_text(dir_ / "certs" / "ca.pem"));
}

TEST_F(CliTest, AddressInUseExits69) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // The socket was bound to port 0, so the port it really holds has to be asked for. It stays
    // open during the run below, which keeps the address taken.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    RunResult r = run_gateway("-l 127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
    ::close(fd);
    EXPECT_EQ(r.status, 69) << r.output;
    EXPECT_NE(r.output.find("cannot listen on 127.0.0.1"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace pelk::gw

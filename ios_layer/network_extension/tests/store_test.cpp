// What the service keeps on disk: configurations with their enabled flag
// exclusive and their generations guarding against stale saves, a damaged
// file moved aside, and the resolver file saved, written and put back only
// when nobody else changed it meanwhile. Also the private folder's refusal
// of links and foreign owners.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ios_layer/network_extension/configuration_record.h"
#include "ios_layer/network_extension/service/config_store.h"
#include "ios_layer/network_extension/service/dns_backend.h"
#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"

namespace pelk::ios::ne {
namespace {

using test::TempDir;

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

PrivateDir open_dir(const TempDir &tmp) {
    std::string why;
    std::optional<PrivateDir> dir =
        PrivateDir::open(tmp.file("vpnd"), ::geteuid(), ::getegid(), &why);
    EXPECT_TRUE(dir) << why;
    return std::move(*dir);
}

ConfigurationRecord profile(const std::string &name, bool enabled) {
    ConfigurationRecord r;
    r.localized_description = name;
    r.enabled = enabled;
    r.protocol =
        NETunnelProviderProtocol{"gw.example", name, "", {{"mode", Value(int64_t{3})}}, false};
    return r;
}

TEST(ConfigurationRecord, TravelsWholeAndOutOfBoundsRecordsAreRefused) {
    ConfigurationRecord r = profile("office", true);
    r.identifier = make_configuration_identifier();
    r.generation = 7;
    r.protocol->provider_configuration["blob"] = Value(Data{0, 1, 2});
    std::string why;
    EXPECT_EQ(record_from_json(record_to_json(r), &why), r) << why;
    EXPECT_TRUE(is_configuration_identifier(r.identifier)) << r.identifier;
    EXPECT_NE(make_configuration_identifier(), r.identifier);

    struct Case {
        const char *name;
        std::function<void(Json &)> edit;
    };
    const std::vector<Case> bad = {
        {"lower-case identifier",
         [](Json &j) { j["identifier"] = "0123abcd-0000-4000-8000-00000000cafe"; }},
        {"short identifier", [](Json &j) { j["identifier"] = "0123"; }},
        {"description too long",
         [](Json &j) { j["localizedDescription"] = std::string(kMaxConfigurationText + 1, 'x'); }},
        {"server a number", [](Json &j) { j["protocol"]["serverAddress"] = 1; }},
        {"negative generation", [](Json &j) { j["generation"] = -1; }},
        {"provider configuration with null",
         [](Json &j) {
             j["protocol"]["providerConfiguration"] = {{"k", nullptr}};
         }},
        {"provider configuration too large",
         [](Json &j) {
             j["protocol"]["providerConfiguration"] = {
                 {"k", std::string(kMaxProviderConfiguration, 'x')}};
         }},
        {"protocol not an object", [](Json &j) { j["protocol"] = "x"; }},
    };
    for (const Case &c : bad) {
        Json j = record_to_json(r);
        c.edit(j);
        EXPECT_FALSE(record_from_json(j, &why)) << c.name;
    }
}

TEST(ConfigStore, OneConfigurationIsEnabledAtATime) {
    TempDir tmp;
    PrivateDir dir = open_dir(tmp);
    ConfigStore store(dir);
    store.load();
    const auto a = store.save(profile("a", true));
    ASSERT_FALSE(a.error);
    EXPECT_TRUE(a.disabled.empty());
    const auto b = store.save(profile("b", true));
    ASSERT_FALSE(b.error);
    EXPECT_EQ(b.disabled, (std::vector<std::string>{a.saved.identifier}));
    EXPECT_FALSE(store.find(a.saved.identifier)->enabled);
    EXPECT_TRUE(store.find(b.saved.identifier)->enabled);
    // Saving a disabled one changes nobody else.
    const auto c = store.save(profile("c", false));
    EXPECT_TRUE(c.disabled.empty());
    EXPECT_TRUE(store.find(b.saved.identifier)->enabled);

    // What a new store reads is what the first one kept, in save order.
    ConfigStore again(dir);
    again.load();
    ASSERT_EQ(again.all().size(), 3u);
    EXPECT_EQ(again.all()[0], *store.find(a.saved.identifier));
    EXPECT_EQ(again.all()[1].localized_description, "b");
    EXPECT_TRUE(again.all()[1].enabled);
    EXPECT_EQ(again.all()[2].localized_description, "c");
}

TEST(ConfigStore, StaleAndInvalidSavesChangeNothing) {
    TempDir tmp;
    PrivateDir dir = open_dir(tmp);
    ConfigStore store(dir);
    store.load();
    const auto first = store.save(profile("a", false));
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.saved.generation, 1);

    ConfigurationRecord copy1 = first.saved;
    ConfigurationRecord copy2 = first.saved;
    copy1.protocol->server_address = "gw2.example";
    const auto second = store.save(copy1);
    ASSERT_FALSE(second.error);
    EXPECT_EQ(second.saved.generation, 2);
    // copy2 was loaded before that save.
    copy2.protocol->server_address = "gw3.example";
    const auto stale = store.save(copy2);
    ASSERT_TRUE(stale.error);
    EXPECT_TRUE(stale.error->is(NEVPNError::kConfigurationStale));
    EXPECT_EQ(store.find(first.saved.identifier)->protocol->server_address, "gw2.example");

    ConfigurationRecord no_server = profile("x", true);
    no_server.protocol->server_address.clear();
    EXPECT_TRUE(store.save(no_server).error->is(NEVPNError::kConfigurationInvalid));
    ConfigurationRecord no_protocol = profile("x", true);
    no_protocol.protocol.reset();
    EXPECT_TRUE(store.save(no_protocol).error->is(NEVPNError::kConfigurationInvalid));

    EXPECT_FALSE(store.remove(first.saved.identifier));
    EXPECT_TRUE(store.remove(first.saved.identifier)->is(NEVPNError::kConfigurationStale));
    copy1.generation = 2;
    EXPECT_TRUE(store.save(copy1).error->is(NEVPNError::kConfigurationStale));
    EXPECT_TRUE(store.all().empty());
}

TEST(ConfigStore, AnUnreadableFileIsMovedAsideAndTheStoreStartsEmpty) {
    const std::vector<std::pair<const char *, std::string>> files = {
        {"not JSON", "{"},
        {"wrong version", "{\"version\":2,\"configurations\":[]}"},
        {"identifier twice",
         "{\"version\":1,\"configurations\":["
         "{\"identifier\":\"0123ABCD-0000-4000-8000-00000000CAFE\",\"protocol\":{\"serverAddress\":"
         "\"a\"}},"
         "{\"identifier\":\"0123ABCD-0000-4000-8000-00000000CAFE\",\"protocol\":{\"serverAddress\":"
         "\"b\"}}]}"},
        {"no identifier", "{\"version\":1,\"configurations\":[{\"protocol\":{}}]}"},
    };
    for (const auto &[name, text] : files) {
        TempDir tmp;
        PrivateDir dir = open_dir(tmp);
        write_text(dir.path() + "/configurations.json", text);
        ConfigStore store(dir);
        store.load();
        EXPECT_TRUE(store.all().empty()) << name;
        EXPECT_EQ(read_text(dir.path() + "/configurations.json.unreadable"), text) << name;
    }
}

TEST(ConfigStore, OfTwoEnabledInTheFileTheFirstStaysEnabled) {
    TempDir tmp;
    PrivateDir dir = open_dir(tmp);
    write_text(dir.path() + "/configurations.json",
               "{\"version\":1,\"configurations\":["
               "{\"identifier\":\"0123ABCD-0000-4000-8000-00000000000A\",\"enabled\":true,"
               "\"protocol\":{\"serverAddress\":\"a\"}},"
               "{\"identifier\":\"0123ABCD-0000-4000-8000-00000000000B\",\"enabled\":true,"
               "\"protocol\":{\"serverAddress\":\"b\"}}]}");
    ConfigStore store(dir);
    store.load();
    ASSERT_EQ(store.all().size(), 2u);
    EXPECT_TRUE(store.all()[0].enabled);
    EXPECT_FALSE(store.all()[1].enabled);
}

TEST(PrivateDir, IsMadePrivateAndRefusesLinksAndForeignOwners) {
    TempDir tmp;
    std::string why;
    {
        std::optional<PrivateDir> dir =
            PrivateDir::open(tmp.file("a/b"), ::geteuid(), ::getegid(), &why);
        ASSERT_TRUE(dir) << why;
        struct stat st {};
        ASSERT_EQ(::stat(tmp.file("a/b").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_TRUE(dir->write_atomically("f", "data"));
        EXPECT_EQ(dir->read("f", 100).bytes, "data");
        EXPECT_EQ(dir->read("f", 3).status, FileContents::Status::kTooLarge);
        EXPECT_TRUE(dir->remove("f"));
        EXPECT_EQ(dir->read("f", 100).status, FileContents::Status::kMissing);
    }
    ASSERT_EQ(::symlink(tmp.file("a/b").c_str(), tmp.file("link").c_str()), 0);
    EXPECT_FALSE(PrivateDir::open(tmp.file("link"), ::geteuid(), ::getegid(), &why));
    EXPECT_NE(why.find("cannot be opened"), std::string::npos) << why;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(tmp.file("a/b").c_str(), 4242, 4242), 0);
        EXPECT_FALSE(PrivateDir::open(tmp.file("a/b"), 0, 0, &why));
        EXPECT_NE(why.find("owned by uid 4242"), std::string::npos) << why;
        // The configured user's folder is taken over as it is.
        EXPECT_TRUE(PrivateDir::open(tmp.file("a/b"), 4242, 4242, &why)) << why;
    }
}

ValidatedSettings dns(std::vector<uint32_t> servers) {
    ValidatedSettings s;
    s.has_dns = true;
    s.dns_servers = std::move(servers);
    return s;
}

struct ResolvFixture {
    TempDir tmp;
    PrivateDir dir = open_dir(tmp);
    std::string path = tmp.file("resolv.conf");
    const std::string original = "nameserver 198.18.9.9\noptions edns0\n";
};

TEST(ResolvConfFile, IsWrittenAndPutBack) {
    ResolvFixture f;
    write_text(f.path, f.original);
    {
        auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
        ASSERT_FALSE(backend->apply("pelktun0", dns({0xc6120035u}), false));
        EXPECT_NE(read_text(f.path).find("nameserver 198.18.0.53\n"), std::string::npos);
        EXPECT_EQ(read_text(f.path).find("198.18.9.9"), std::string::npos);
        // A second application replaces the first; the original stays saved.
        ASSERT_FALSE(backend->apply("pelktun0", dns({0xc6120036u}), false));
        EXPECT_NE(read_text(f.path).find("nameserver 198.18.0.54\n"), std::string::npos);
        backend->restore();
        EXPECT_EQ(read_text(f.path), f.original);
        EXPECT_FALSE(f.dir.exists("resolv.conf.saved"));
        // No servers: the file is not touched.
        ASSERT_FALSE(backend->apply("pelktun0", dns({}), false));
        EXPECT_EQ(read_text(f.path), f.original);
        ASSERT_FALSE(backend->apply("pelktun0", dns({0xc6120035u}), false));
    }
    // The backend's end puts the file back as well.
    EXPECT_EQ(read_text(f.path), f.original);
}

TEST(ResolvConfFile, ANewerFileOfSomeoneElseWins) {
    ResolvFixture f;
    write_text(f.path, f.original);
    auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
    ASSERT_FALSE(backend->apply("pelktun0", dns({0xc6120035u}), false));
    write_text(f.path, "nameserver 198.18.7.7\n");
    backend->restore();
    EXPECT_EQ(read_text(f.path), "nameserver 198.18.7.7\n");
    EXPECT_FALSE(f.dir.exists("resolv.conf.saved"));
}

TEST(ResolvConfFile, AFileLeftByADeadServiceIsPutBackAtTheNextStart) {
    ResolvFixture f;
    write_text(f.path, f.original);
    // A service that dies after writing the file: its backend never restores.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
        ::_exit(backend->apply("pelktun0", dns({0xc6120035u}), false) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(read_text(f.path).find("nameserver 198.18.0.53"), std::string::npos);
    recover_resolv_conf(f.dir, f.path);
    EXPECT_EQ(read_text(f.path), f.original);
    EXPECT_FALSE(f.dir.exists("resolv.conf.written"));
}

TEST(ResolvConfFile, AMissingFileIsMadeAndRemovedAgain) {
    ResolvFixture f;
    auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
    ASSERT_FALSE(backend->apply("pelktun0", dns({0xc6120035u}), false));
    EXPECT_NE(read_text(f.path).find("nameserver 198.18.0.53"), std::string::npos);
    backend->restore();
    EXPECT_NE(::access(f.path.c_str(), F_OK), 0);
}

TEST(ResolvConfFile, AFileThatCannotBeWrittenLeavesTheOriginal) {
    ResolvFixture f;
    // A folder where the file should be: it can be neither read nor written.
    ASSERT_EQ(::mkdir(f.path.c_str(), 0700), 0);
    auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
    EXPECT_TRUE(backend->apply("pelktun0", dns({0xc6120035u}), false));
    EXPECT_FALSE(f.dir.exists("resolv.conf.written"));
}

}  // namespace
}  // namespace pelk::ios::ne

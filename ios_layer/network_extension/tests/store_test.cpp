// What the service keeps on disk: configurations with their enabled flag
// exclusive and their generations guarding against stale saves, a damaged
// file moved aside, and the resolver file saved, written and put back only
// when nobody else changed it meanwhile. Also the private folder's refusal
// of links and foreign owners.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/configuration_record.h"
#include "ios_layer/network_extension/fuzz/store_driver.h"
#include "ios_layer/network_extension/service/config_store.h"
#include "ios_layer/network_extension/service/dns_backend.h"
#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/service/vpnd_options.h"
#include "ios_layer/network_extension/service/vpnd_service.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "platform/core/pelk_state_dir.h"
#include "platform/base/write_all.h"

namespace pelk::ios::ne {
namespace {

using test::TempDir;

// These tests work on real files in a temporary folder made for each run, and judge the service by
// what is left on disk. Saves and removals go through a StoreDriver, which lets a test wait for
// the store's worker or hold it back; a second ConfigStore on the same folder then shows what the
// next start would read. Each store has to load before its list means anything. The full-disk and
// dead-service tests fork, so that a private mount or an abrupt exit stays out of the test
// process. Resolver tests apply, restore and compare the file byte for byte.
std::string read_text(const std::string &path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file. The
    // full-disk checks count on this where no set-aside file may have any content.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string &path, const std::string &text) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends and the
    // next line of a test can read it. Earlier content is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// Makes or opens the folder vpnd as the user running the test, who is both its owner and the
// served user. The result is moved out and refers to a place under tmp, so tmp must outlive it.
PrivateDir open_dir(const TempDir &tmp) {
    std::string why;
    std::optional<PrivateDir> dir =
        PrivateDir::open(tmp.file("vpnd"), ::geteuid(), ::getegid(), ::geteuid(), &why);
    EXPECT_TRUE(dir) << why;
    return std::move(*dir);
}

// A record the app has not saved yet: it has no identifier and no generation of its own, so saving
// it adds a new configuration. The name also goes into the protocol, and one integer gives the
// provider configuration some content to carry.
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
    // Bytes have no type of their own in JSON, so the blob checks that they come back as bytes,
    // the leading zero included.
    r.protocol->provider_configuration["blob"] = Value(Data{0, 1, 2});
    std::string why;
    EXPECT_EQ(record_from_json(record_to_json(r), &why), r) << why;
    EXPECT_TRUE(is_configuration_identifier(r.identifier)) << r.identifier;
    // Two identifiers made in a row differ, and they pass the same form check that refuses the
    // first two bad cases below.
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
             // JSON can hold a null but a provider configuration value may not be one, so the
             // whole record is refused rather than the key dropped.
             j["protocol"]["providerConfiguration"] = {{"k", nullptr}};
         }},
        {"provider configuration too large",
         [](Json &j) {
             // The value alone is as long as the bound, so with its key the configuration is past
             // it.
             j["protocol"]["providerConfiguration"] = {
                 {"k", std::string(kMaxProviderConfiguration, 'x')}};
         }},
        {"protocol not an object", [](Json &j) { j["protocol"] = "x"; }},
    };
    for (const Case &c : bad) {
        // Starts again from the good record, so each refusal comes from one edit.
        Json j = record_to_json(r);
        c.edit(j);
        EXPECT_FALSE(record_from_json(j, &why)) << c.name;
    }
}

// Enabling is exclusive: saving an enabled record switches off the one enabled before and reports
// its identifier in disabled, so a caller can tell which other records changed.
TEST(ConfigStore, OneConfigurationIsEnabledAtATime) {
    TempDir tmp;
    PrivateDir dir = open_dir(tmp);
    StoreDriver store(dir);
    store.load();
    const auto a = store.save(profile("a", true));
    ASSERT_FALSE(a.error);
    EXPECT_TRUE(a.disabled.empty());
    const auto b = store.save(profile("b", true));
    ASSERT_FALSE(b.error);
    // The first configuration is named here although this save was not about it; its stored record
    // has changed as well, as the next line shows.
    EXPECT_EQ(b.disabled, (std::vector<std::string>{a.saved.identifier}));
    EXPECT_FALSE(store.find(a.saved.identifier)->enabled);
    EXPECT_TRUE(store.find(b.saved.identifier)->enabled);
    // Saving a disabled one changes nobody else.
    const auto c = store.save(profile("c", false));
    EXPECT_TRUE(c.disabled.empty());
    EXPECT_TRUE(store.find(b.saved.identifier)->enabled);

    // What a new store reads is what the first one kept, in save order.
    ConfigStore again(dir);
    // Reads the file afresh, so the comparison covers what was written and not just what the first
    // store holds in memory. The disabling of the first record must be there too, not only the
    // three saves.
    again.load();
    ASSERT_EQ(again.all().size(), 3u);
    EXPECT_EQ(again.all()[0], *store.find(a.saved.identifier));
    EXPECT_EQ(again.all()[1].localized_description, "b");
    EXPECT_TRUE(again.all()[1].enabled);
    EXPECT_EQ(again.all()[2].localized_description, "c");
}

// A save must carry the generation last stored for its identifier. The first save gives 1, a save
// made with 1 gives 2, and a second save made with 1 is then stale.
TEST(ConfigStore, StaleAndInvalidSavesChangeNothing) {
    TempDir tmp;
    PrivateDir dir = open_dir(tmp);
    StoreDriver store(dir);
    store.load();
    const auto first = store.save(profile("a", false));
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.saved.generation, 1);

    // Two copies of the same generation, as two callers would hold them after loading at the same
    // time.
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
    // The refused save left the winner's address in place.
    EXPECT_EQ(store.find(first.saved.identifier)->protocol->server_address, "gw2.example");

    // Without an identifier this would be a new configuration, but it is refused before being
    // added, so the list is really empty at the end of the test.
    ConfigurationRecord no_server = profile("x", true);
    no_server.protocol->server_address.clear();
    EXPECT_TRUE(store.save(no_server).error->is(NEVPNError::kConfigurationInvalid));
    ConfigurationRecord no_protocol = profile("x", true);
    no_protocol.protocol.reset();
    EXPECT_TRUE(store.save(no_protocol).error->is(NEVPNError::kConfigurationInvalid));

    // An empty result means success. The second removal finds no such identifier and answers
    // stale, so a caller learns that its list is out of date.
    EXPECT_FALSE(store.remove(first.saved.identifier));
    EXPECT_TRUE(store.remove(first.saved.identifier)->is(NEVPNError::kConfigurationStale));
    // The generation now matches the last one stored, so the save fails only because the record is
    // gone: a late save must not bring back a removed configuration.
    copy1.generation = 2;
    EXPECT_TRUE(store.save(copy1).error->is(NEVPNError::kConfigurationStale));
    EXPECT_TRUE(store.all().empty());
}

TEST(ConfigStore, AFileNotOursAsAWholeIsMovedAsideAndTheStoreStartsEmpty) {
    // None of these can be trusted as a list, so no record is picked out of them. The last one is
    // well-formed JSON, but its 40 nested lists inside the outer object and list make 42 levels.
    const std::vector<std::pair<const char *, std::string>> files = {
        {"not JSON", "{"},
        {"wrong version", "{\"version\":2,\"configurations\":[]}"},
        {"no list", "{\"version\":1}"},
        {"deeper than any record of ours", "{\"version\":1,\"configurations\":[" +
                                               std::string(40, '[') + std::string(40, ']') + "]}"},
    };
    for (const auto &[name, text] : files) {
        TempDir tmp;
        PrivateDir dir = open_dir(tmp);
        write_text(dir.path() + "/configurations.json", text);
        ConfigStore store(dir);
        store.load();
        EXPECT_TRUE(store.all().empty()) << name;
        // The content is compared byte for byte: the file is moved, not parsed and written again,
        // so nothing in it is lost.
        EXPECT_EQ(read_text(dir.path() + "/configurations.json.unreadable"), text) << name;
    }
}

// A provider configuration nested depth levels: {"k":{"k":...{"k":1}}}.
Json nested(size_t depth) {
    Json j = 1;
    for (size_t i = 0; i < depth; ++i) {
        // Builds from the inside out. Depth 0 gives a bare 1, which is no object at all; depth 2
        // gives {"k":{"k":1}}.
        j = Json{{"k", std::move(j)}};
    }
    return j;
}

// The text of one entry as it stands in the file. Description, enabled flag and generation are
// left out, which the reader accepts, so these entries also show that such fields are optional.
std::string entry_text(const std::string &id, const Json &provider_configuration) {
    return dump_json(
        {{"identifier", id},
         {"protocol",
          {{"serverAddress", "gw.example"}, {"providerConfiguration", provider_configuration}}}});
}

// Collects log lines while it lives. The hook is shared by the whole process, so two of these at
// once would interfere: the end of one removes the hook of the other. Declare it before the store,
// so that the store is destroyed first and its last lines still have somewhere to go.
class LogCapture {
public:
    LogCapture() {
        set_foundation_log_hook(
            [this](LogLevel, std::string_view line) { lines_.add(std::string(line)); });
    }
    // Taking the hook away comes before lines_ is destroyed, since the hook holds a pointer to
    // this object.
    ~LogCapture() { set_foundation_log_hook({}); }
    bool has(const std::string &text) const {
        for (const std::string &l : lines_.values()) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Joins the lines for failure messages; the full-disk child also sends this text to its
    // parent.
    std::string all() const {
        std::string out;
        for (const std::string &l : lines_.values()) {
            out += l + "\n";
        }
        return out;
    }

private:
    test::Recorder<std::string> lines_;
};

// A record that cannot be read is set aside with a log line; the others
// stay, and the file then holds only them.
TEST(ConfigStore, ARecordThatCannotBeReadIsSetAsideAndTheOthersKept) {
    const std::string a = "0123ABCD-0000-4000-8000-00000000000A";
    const std::string b = "0123ABCD-0000-4000-8000-00000000000B";
    struct Case {
        const char *name;
        std::string bad;
        std::string why;
    };
    // The first case nests 29 levels, one past the limit of 28. In the second the entry is well
    // formed and it is the repeated identifier that counts: the first holder keeps it and the
    // later one is set aside.
    const std::vector<Case> cases = {
        // As deep as an earlier service let a save through.
        {"too deep to reach the app", entry_text(b, nested(29)),
         "providerConfiguration is nested deeper than 28 levels"},
        {"identifier twice", entry_text(a, Json::object()), "identifier " + a + " twice"},
        {"no identifier", "{\"protocol\":{\"serverAddress\":\"x\"}}",
         "a configuration without identifier or protocol"},
        {"not an object", "[1]", "configuration is not an object"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        TempDir tmp;
        PrivateDir dir = open_dir(tmp);
        const std::string good_a = entry_text(a, nested(2));
        const std::string good_c = entry_text("0123ABCD-0000-4000-8000-00000000000C", {});
        // The bad entry stands between two good ones, so stopping at the first fault would lose
        // the last entry.
        write_text(
            dir.path() + "/configurations.json",
            "{\"version\":1,\"configurations\":[" + good_a + "," + c.bad + "," + good_c + "]}");
        ConfigStore store(dir);
        store.load();
        ASSERT_EQ(store.all().size(), 2u) << c.name;
        EXPECT_EQ(store.all()[0].identifier, a) << c.name;
        EXPECT_EQ(store.all()[1].identifier, "0123ABCD-0000-4000-8000-00000000000C") << c.name;
        // The file as a whole was readable, so it is not moved aside as a damaged one would be.
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/configurations.json.unreadable"));
        // The entry is stored as one line of normalised JSON with a newline after it. Parsing and
        // dumping the case's text gives the same form, whatever its spacing was.
        EXPECT_EQ(read_text(dir.path() + "/" + ConfigStore::kSetAsideName),
                  dump_json(Json::parse(c.bad)) + "\n")
            << c.name;
        EXPECT_TRUE(log.has(std::string("a configuration is unreadable (") + c.why))
            << c.name << ":\n"
            << log.all();
        // Set aside once: the next start reads only what was kept.
        ConfigStore again(dir);
        again.load();
        // The rewritten file holds the good entries alone. If the bad one were still there, this
        // second load would append it again and the comparison below would fail.
        EXPECT_EQ(again.all(), store.all()) << c.name;
        EXPECT_EQ(read_text(dir.path() + "/" + ConfigStore::kSetAsideName),
                  dump_json(Json::parse(c.bad)) + "\n")
            << c.name;
    }
}

// An entry that could not be set aside stays in the file through every
// change until a start sets it aside: an ordinary save or removal never
// drops it.
TEST(ConfigStore, AnEntryNotSetAsideSurvivesTheNextChange) {
    const std::string a = "0123ABCD-0000-4000-8000-00000000000A";
    const std::string bad = entry_text("0123ABCD-0000-4000-8000-00000000000B", nested(29));
    // Each change returns true when the store accepted it. One adds a record and one removes the
    // readable one, so both ways of rewriting the list have to carry the unreadable entry along.
    struct Case {
        const char *name;
        std::function<bool(StoreDriver &)> change;
    };
    const std::vector<Case> cases = {
        {"save", [](StoreDriver &s) { return !s.save(profile("new", false)).error; }},
        {"removal", [&](StoreDriver &s) { return !s.remove(a); }},
    };
    for (const Case &c : cases) {
        LogCapture log;
        TempDir tmp;
        PrivateDir dir = open_dir(tmp);
        write_text(dir.path() + "/configurations.json",
                   "{\"version\":1,\"configurations\":[" + entry_text(a, {}) + "," + bad + "]}");
        // A folder where the set-aside file goes: the entry cannot be set
        // aside at this start.
        ASSERT_TRUE(
            std::filesystem::create_directory(dir.path() + "/" + ConfigStore::kSetAsideName));
        {
            // This scope ends the first store before its file is read and a second store opens the
            // same folder.
            StoreDriver store(dir);
            store.load();
            // The entry is not in the list of configurations; it is counted separately so that the
            // next write can include it.
            ASSERT_EQ(store.unreadable_kept(), 1u) << c.name;
            EXPECT_TRUE(log.has("not set aside")) << c.name << ":\n" << log.all();
            ASSERT_TRUE(c.change(store)) << c.name;
        }
        // The change has written the file anew, so the entry is looked for in its normalised form
        // and not in the text the test wrote.
        EXPECT_NE(read_text(dir.path() + "/configurations.json").find(dump_json(Json::parse(bad))),
                  std::string::npos)
            << c.name;
        // The next start that can set it aside does.
        std::filesystem::remove(dir.path() + "/" + ConfigStore::kSetAsideName);
        ConfigStore again(dir);
        again.load();
        // With the obstacle gone, the entry moves out of the file into the set-aside file, whole
        // and once.
        EXPECT_EQ(again.unreadable_kept(), 0u) << c.name;
        EXPECT_EQ(read_text(dir.path() + "/" + ConfigStore::kSetAsideName),
                  dump_json(Json::parse(bad)) + "\n")
            << c.name;
    }
}

// Whatever depth a request carries, the service keeps a record only if it
// reads back the same at the next start and reaches the app in a load-all
// answer; a refused save changes nothing.
TEST(ConfigStore, EveryAcceptedRecordReadsBackAndReachesTheApp) {
    TempDir tmp;
    PrivateDir dir = open_dir(tmp);
    StoreDriver store(dir);
    store.load();
    const auto kept = store.save(profile("kept", true));
    ASSERT_FALSE(kept.error);
    size_t accepted = 0;
    // A depth has to get past three gates: the bound on the request, the reading of the record and
    // the save itself. The first two just skip the depth; the third must answer with the invalid
    // error and leave the list alone.
    for (size_t depth = 0; depth <= kMaxJsonNesting; ++depth) {
        // The save request as the app sends it, read as the service reads it.
        ConfigurationRecord r = profile("deep", false);
        Json request = {{"configuration", record_to_json(r)}};
        // The outer object adds a level of its own, so depth 0 sends one level and depth 27 sends
        // 28.
        request["configuration"]["protocol"]["providerConfiguration"] = {{"k", nested(depth)}};
        std::optional<Json> read = parse_json_object(dump_json(request));
        if (!read) {
            continue;
        }
        std::string why;
        std::optional<ConfigurationRecord> incoming =
            record_from_json((*read)["configuration"], &why);
        if (!incoming) {
            continue;
        }
        // The record has no identifier, so each accepted depth adds a configuration instead of
        // replacing the last one.
        const auto result = store.save(*incoming);
        if (result.error) {
            EXPECT_TRUE(result.error->is(NEVPNError::kConfigurationInvalid)) << depth;
            // One for the record kept from the start, plus those accepted so far.
            EXPECT_EQ(store.all().size(), 1 + accepted) << depth;
            continue;
        }
        ++accepted;
        std::string travel_why;
        // The whole list is checked, not just the new record, because one record too deep would
        // spoil the answer for all of them.
        EXPECT_TRUE(configurations_travel(store.all(), &travel_why)) << depth << ": " << travel_why;
        ConfigStore again(dir);
        again.load();
        EXPECT_EQ(again.all(), store.all()) << depth;
    }
    // Guards against the loop skipping everything and passing without a check.
    EXPECT_GT(accepted, 20u);
    // Depths 0 to 27 are 28 accepted records, the limit of 28 levels exactly; a stricter gate
    // elsewhere would show up as a lower count.
    EXPECT_EQ(accepted, kMaxProviderConfigurationNesting);
    // The case of the past: nested 29 levels passes the request's bound but
    // would sit deeper than 32 in the file and the answer; it is refused as
    // it is read, naming its own bound.
    ConfigurationRecord deep = profile("deep", false);
    deep.protocol->provider_configuration.clear();
    Json request = {{"configuration", record_to_json(deep)}};
    // In the request three objects lie above the configuration, so 29 levels end at 32. In the
    // file the outer object, the list, the record and the protocol make four, so the same 29 would
    // end at 33, while 28 end at 32.
    request["configuration"]["protocol"]["providerConfiguration"] = nested(29);
    std::string why;
    ASSERT_TRUE(parse_json_object(dump_json(request), &why)) << why;
    EXPECT_FALSE(record_from_json(request["configuration"], &why));
    // The reason names the limit on the configuration itself, which the app can act on, rather
    // than the depth of a file it does not see.
    EXPECT_EQ(why, "providerConfiguration is nested deeper than 28 levels");
    ConfigStore again(dir);
    again.load();
    EXPECT_EQ(again.all(), store.all());
    EXPECT_TRUE(again.find(kept.saved.identifier)->enabled);
}

// Saves stop before the load-all answer would pass its bound.
TEST(ConfigStore, SavesStopBeforeTheAnswerListingThemPassesItsBound) {
    TempDir tmp;
    PrivateDir dir = open_dir(tmp);
    StoreDriver store(dir);
    store.load();
    size_t saved = 0;
    std::optional<NEError> error;
    // Stops at the first refusal; the 20 is a guard so that a store without a bound ends the loop
    // and fails the next assertion.
    for (int i = 0; i < 20 && !error; ++i) {
        ConfigurationRecord r = profile("big " + std::to_string(i), false);
        // Each blob is 64512 characters. Sixteen come to 1032192 and a seventeenth would bring
        // 1096704, before counting the rest of each record.
        r.protocol->provider_configuration["blob"] = Value(std::string(63 * 1024, 'x'));
        error = store.save(r).error;
        saved += error ? 0 : 1;
    }
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(NEVPNError::kConfigurationInvalid));
    EXPECT_NE(error->localized_description.find("would not fit in one answer"), std::string::npos)
        << error->localized_description;
    EXPECT_EQ(saved, 16u);
    EXPECT_EQ(store.all().size(), saved);
    ConfigStore again(dir);
    again.load();
    // The refused record left no trace in the file either.
    EXPECT_EQ(again.all(), store.all());
}

// Changes queued while a write runs are checked and written together. When
// their last state would not reach the app in one answer, each is checked
// with the list it makes: the change past the bound is refused and nothing
// of it is stored, while those before it, and a later one that still fits,
// are kept.
TEST(ConfigStore, AChangeOfABatchPastTheAnswersBoundIsRefusedAndNotStored) {
    TempDir tmp;
    PrivateDir dir = open_dir(tmp);
    StoreDriver store(dir);
    store.load();
    // The same size of record as in the test above, so the count of sixteen carries over.
    auto big = [](const std::string &name) {
        ConfigurationRecord r = profile(name, false);
        r.protocol->provider_configuration["blob"] = Value(std::string(63 * 1024, 'x'));
        return r;
    };
    // Sixteen of these fit in one answer (see above).
    for (int i = 0; i < 13; ++i) {
        ASSERT_FALSE(store.save(big("big " + std::to_string(i))).error) << i;
    }
    // Callbacks append here by reference, so the list has to live until the last answer has come.
    // The order of entries is the order of the answers.
    std::vector<std::string> answers;
    auto answer = [&answers](const std::string &name) {
        return [&answers, name](ConfigStore::SaveResult r) {
            answers.push_back(name + ": " + (r.error ? describe(*r.error) : "saved"));
        };
    };
    // The worker holds the answer of this save back until the others are
    // queued: they reach it as one batch.
    store.hold();
    // This save occupies the worker. wait_held confirms that it got there before the rest are
    // queued; without that wait the later saves might be taken in the same batch as this one, or
    // one at a time.
    store.save_later(big("14th"), answer("14th"));
    ASSERT_TRUE(store.wait_held());
    for (const char *name : {"15th", "16th", "17th"}) {
        store.save_later(big(name), answer(name));
    }
    // Queued after the one that will be refused and small enough to fit beside the sixteen, so it
    // shows that a refusal does not take down what follows it.
    store.save_later(profile("small", false), answer("small"));
    store.release();
    ASSERT_TRUE(store.run_until([&] { return answers.size() == 5; }));
    ASSERT_EQ(answers.size(), 5u);
    // Thirteen stored before and these three make sixteen; the 17th would pass the bound.
    EXPECT_EQ(answers[0], "14th: saved");
    EXPECT_EQ(answers[1], "15th: saved");
    EXPECT_EQ(answers[2], "16th: saved");
    EXPECT_NE(answers[3].find("17th: "), std::string::npos) << answers[3];
    EXPECT_NE(answers[3].find("would not fit in one answer"), std::string::npos) << answers[3];
    EXPECT_EQ(answers[4], "small: saved");

    // Thirteen, the three accepted big ones and the small one make 17. The 17th big record is
    // absent from the list, from the check of the answer's size and from the file as read again.
    ASSERT_EQ(store.all().size(), 17u);
    for (const ConfigurationRecord &r : store.all()) {
        EXPECT_NE(r.localized_description, "17th");
    }
    EXPECT_EQ(store.all().back().localized_description, "small");
    std::string why;
    EXPECT_TRUE(configurations_travel(store.all(), &why)) << why;
    ConfigStore again(dir);
    again.load();
    EXPECT_EQ(again.all(), store.all());
}

TEST(ConfigStore, OfTwoEnabledInTheFileTheFirstStaysEnabled) {
    TempDir tmp;
    PrivateDir dir = open_dir(tmp);
    // A file the store would not write itself, since saving keeps a single record enabled. Loading
    // settles it by file order instead of refusing either record.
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

// Gives distinct identifiers in rising order. The number fills the last 12 digits in upper-case
// hex, as lower case is refused, so 256 ends in 000000000100. The text is 36 characters long and
// fits the buffer with its closing zero.
std::string numbered_identifier(size_t i) {
    char id[40];
    std::snprintf(id, sizeof id, "0123ABCD-0000-4000-8000-%012zX", i);
    return id;
}

TEST(ConfigStore, Holds256ConfigurationsFromSavesAndFromTheFileAndNoMore) {
    TempDir tmp;
    PrivateDir dir = open_dir(tmp);
    {
        // This store must be gone before the file beneath it is overwritten further down.
        StoreDriver store(dir);
        store.load();
        // The saves reach the worker as one batch (one write of the file,
        // not one each: 256 writes with their syncs take minutes on a busy
        // disk), and the one past the limit is refused within it.
        std::vector<std::string> answers;
        const auto answer = [&answers](ConfigStore::SaveResult r) {
            answers.push_back(r.error ? describe(*r.error) : "saved");
        };
        store.hold();
        store.save_later(profile("p0", false), answer);
        // Only once the worker holds the first save are the other 255, and the one too many,
        // certain to wait together.
        ASSERT_TRUE(store.wait_held());
        for (size_t i = 1; i < kMaxConfigurations; ++i) {
            store.save_later(profile("p" + std::to_string(i), false), answer);
        }
        store.save_later(profile("one too many in the batch", false), answer);
        store.release();
        // 256 accepted saves and one refusal make 257 answers.
        ASSERT_TRUE(store.run_until([&] { return answers.size() == kMaxConfigurations + 1; }));
        for (size_t i = 0; i < kMaxConfigurations; ++i) {
            ASSERT_EQ(answers[i], "saved") << i;
        }
        EXPECT_NE(answers.back().find("no room for another configuration"), std::string::npos)
            << answers.back();
        // The limit is checked for a save on its own as well as inside a batch. It is answered as
        // a read or write failure, not as an invalid record, because nothing is wrong with the
        // record itself.
        const auto refused = store.save(profile("one too many", false));
        ASSERT_TRUE(refused.error);
        EXPECT_TRUE(refused.error->is(NEVPNError::kConfigurationReadWriteFailed));
        EXPECT_EQ(refused.error->localized_description, "no room for another configuration");
        EXPECT_EQ(store.all().size(), kMaxConfigurations);
        ConfigStore again(dir);
        again.load();
        EXPECT_EQ(again.all(), store.all());
        // A removal makes room again.
        ASSERT_FALSE(store.remove(store.all().front().identifier));
        EXPECT_FALSE(store.save(profile("fits again", false)).error);
        EXPECT_EQ(store.all().size(), kMaxConfigurations);
    }
    // A file of one more: the first 256 are kept, the last is set aside.
    std::string list;
    // The loop runs up to and including 256, which makes 257 entries, all readable and all with
    // different identifiers, so the count is their one fault.
    for (size_t i = 0; i <= kMaxConfigurations; ++i) {
        list += (i == 0 ? "" : ",") + entry_text(numbered_identifier(i), Json::object());
    }
    write_text(dir.path() + "/configurations.json",
               "{\"version\":1,\"configurations\":[" + list + "]}");
    // Clears the name first, so that what is read there below can come only from this load.
    dir.remove(ConfigStore::kSetAsideName);
    LogCapture log;
    ConfigStore store(dir);
    store.load();
    ASSERT_EQ(store.all().size(), kMaxConfigurations);
    EXPECT_EQ(store.all().front().identifier, numbered_identifier(0));
    // Numbering starts at 0, so the last one kept is number 255 and the one set aside is number
    // 256.
    EXPECT_EQ(store.all().back().identifier, numbered_identifier(kMaxConfigurations - 1));
    EXPECT_EQ(read_text(dir.path() + "/" + ConfigStore::kSetAsideName),
              dump_json(Json::parse(
                  entry_text(numbered_identifier(kMaxConfigurations), Json::object()))) +
                  "\n");
    EXPECT_TRUE(log.has("a configuration is unreadable (more than 256 configurations): set aside"))
        << log.all();
}

// What the store did on a filesystem with room for `room` more bytes: the
// set-aside file, the configurations file and the log, each before and
// after the space came back and the service started again.
struct FullDiskOutcome {
    std::string error;  // set when the setting up failed
    // An empty text can mean an absent file or an empty one; either way nothing partial was left
    // behind.
    std::string aside;
    std::string file;
    std::string log;
    // The number of configurations the first start could use despite the full disk.
    size_t kept = 0;
    std::string aside_later;
    std::string file_later;
};

// tmpfs hands out space in whole pages, so free room is counted in these and not in single bytes.
constexpr size_t kPage = 4096;

// Runs in a child of its own: a mount namespace with a small tmpfs, filled
// up to `room` bytes.
FullDiskOutcome full_disk_run(const std::string &root, const std::string &contents, size_t room) {
    FullDiskOutcome out;
    // The order matters. The child first gets a mount table of its own, then cuts its mounts off
    // from the parent's, and only then mounts; otherwise the tmpfs could appear outside. It
    // vanishes with the child, so nothing has to unmount it.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
        out.error = std::string("tmpfs: ") + std::strerror(errno);
        return out;
    }
    std::string why;
    std::optional<PrivateDir> dir =
        PrivateDir::open(root + "/vpnd", ::geteuid(), ::getegid(), ::geteuid(), &why);
    // The configurations file has to be in place while there is still room for it.
    if (!dir || !dir->write_atomically(ConfigStore::kFileName, contents)) {
        out.error = "folder: " + why;
        return out;
    }
    // Every page taken, then `room` given back.
    const std::string filler = root + "/filler";
    UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string page(kPage, 'f');
    off_t size = 0;
    // Ends at the first short or failed write, so size counts full pages only and the filesystem
    // has nothing left.
    while (::write(fd.get(), page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
        size += static_cast<off_t>(page.size());
    }
    // Cutting the filler's tail frees exactly those pages, as room is a multiple of the page size
    // in the cases used.
    if (::ftruncate(fd.get(), size - static_cast<off_t>(room)) != 0) {
        out.error = std::string("filler: ") + std::strerror(errno);
        return out;
    }
    {
        LogCapture log;
        ConfigStore store(*dir);
        // The start under test: it has to report the unreadable entry while space is short.
        store.load();
        out.kept = store.all().size();
        out.log = log.all();
    }
    out.aside = read_text(dir->path() + "/" + ConfigStore::kSetAsideName);
    out.file = read_text(dir->path() + "/" + ConfigStore::kFileName);
    // Both steps are needed: the space of a removed file comes back only after its last descriptor
    // is closed.
    fd.reset();
    ::unlink(filler.c_str());
    ConfigStore later(*dir);
    // A second start on the same folder, now with room, which must pick up what the first one had
    // to leave.
    later.load();
    out.aside_later = read_text(dir->path() + "/" + ConfigStore::kSetAsideName);
    out.file_later = read_text(dir->path() + "/" + ConfigStore::kFileName);
    return out;
}

// Runs the scenario in a forked child, since the private mount table cannot simply be given back
// afterwards, and receives the outcome as JSON over a pipe. Trouble in the child comes back in
// error, so the caller should check that field first.
FullDiskOutcome full_disk(const std::string &contents, size_t room) {
    TempDir tmp;
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    const pid_t child = ::fork();
    // The child leaves through _exit, so it does not run the test framework's remaining work or
    // the destructor of tmp, which belongs to the parent.
    if (child == 0) {
        const FullDiskOutcome o = full_disk_run(tmp.path(), contents, room);
        const std::string report = dump_json({{"error", o.error},
                                              {"aside", o.aside},
                                              {"file", o.file},
                                              {"log", o.log},
                                              {"kept", o.kept},
                                              {"aside_later", o.aside_later},
                                              {"file_later", o.file_later}});
        pelk::write_all(write_end.get(), report);
        ::_exit(0);
    }
    // The parent has to close its own writing end, or the read loop below would never see the end
    // of the report.
    write_end.reset();
    std::string report;
    char buf[4096];
    // Reading comes before waiting. The report carries several files and may be larger than a pipe
    // holds, so a child waited for first could block on its write for good.
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) {
        report.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    FullDiskOutcome out;
    // Parsing without exceptions turns an empty or broken report into a value that is not an
    // object, so a child that crashed gives an error text instead of ending the test run.
    const Json j = Json::parse(report, nullptr, false);
    if (!j.is_object()) {
        out.error = "no report from the child";
        return out;
    }
    out.error = j["error"];
    out.aside = j["aside"];
    out.file = j["file"];
    out.log = j["log"];
    out.kept = j["kept"];
    out.aside_later = j["aside_later"];
    out.file_later = j["file_later"];
    return out;
}

TEST(ConfigStore, OnAFullDiskTheSetAsideFileIsWrittenWholeOrNotAtAllAndNothingIsLost) {
    if (::geteuid() != 0) {
        // Fails rather than skips, so a run without root cannot look as if the disk cases had been
        // covered.
        GTEST_FAIL() << "a tmpfs of the test's own needs root";
    }
    const std::string a = "0123ABCD-0000-4000-8000-00000000000A";
    const std::string b = "0123ABCD-0000-4000-8000-00000000000B";
    // An unreadable entry of several pages, beside a readable one of
    // several pages more, which the rewritten file holds.
    const std::string bad =
        entry_text(b, {{"blob", std::string(5 * kPage, 'b')}, {"k", nested(28)}});
    // More than four pages by itself, so the rewritten file needs at least five, even after the
    // bad entry is gone.
    const std::string good = entry_text(a, {{"blob", std::string(4 * kPage, 'a')}});
    const std::string contents = "{\"version\":1,\"configurations\":[" + good + "," + bad + "]}";
    // What the set-aside file must hold in the end. The blob's object adds a level to the 28
    // nested ones, which makes 29 and the entry unreadable.
    const std::string line = dump_json(Json::parse(bad)) + "\n";
    // Rounds up to whole pages. The five pages of the blob plus the text around it need a sixth,
    // so the partial case offers four pages and the next one six.
    const size_t aside_pages = (line.size() + kPage - 1) / kPage;
    const std::string why =
        "a configuration is unreadable (providerConfiguration is nested "
        "deeper than 28 levels): ";
    struct Case {
        const char *name;
        size_t room;
        bool set_aside;
        std::string log;
    };
    // Setting aside takes two writes: the line itself, then the file without the entry. If either
    // fails, the entry must still be in configurations.json and the set-aside file empty or
    // absent, so it is in one place and not in both or neither.
    const std::vector<Case> cases = {
        {"no room", 0, false,
         why + "not set aside (No space left on device): kept in "
               "configurations.json"},
        // Once a partial line.
        {"room for part of the line", (aside_pages - 2) * kPage, false,
         why + "not set aside (No space left on device): kept in configurations.json"},
        // Once "lost" while the entry stayed in the file.
        {"room for the line, not for the file without it", aside_pages * kPage, false,
         why + "kept in configurations.json, which could not be written without it (No space "
               "left on device); not set aside"},
        {"room for both", 64 * kPage, true, why + "set aside in configurations.json.set-aside"},
    };
    for (const Case &c : cases) {
        const FullDiskOutcome o = full_disk(contents, c.room);
        ASSERT_EQ(o.error, "") << c.name;
        // The readable record is usable in each case: a full disk does not keep the service from
        // starting with what it could read.
        EXPECT_EQ(o.kept, 1u) << c.name;
        EXPECT_NE(o.log.find(c.log), std::string::npos) << c.name << ":\n" << o.log;
        // The log may not claim a loss, as the entry is still in one of the two files.
        EXPECT_EQ(o.log.find("lost"), std::string::npos) << c.name << ":\n" << o.log;
        if (c.set_aside) {
            EXPECT_EQ(o.aside, line) << c.name;
            EXPECT_EQ(o.file.find("\"blob\":\"bbbb"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(o.aside, "") << c.name;
            // Found in its normalised form, complete, and not just in part.
            EXPECT_NE(o.file.find(dump_json(Json::parse(bad))), std::string::npos) << c.name;
        }
        // With room again the entry is set aside once, whole.
        EXPECT_EQ(o.aside_later, line) << c.name;
        EXPECT_EQ(o.file_later.find("\"blob\":\"bbbb"), std::string::npos) << c.name;
        // The readable entry is still there after both starts.
        EXPECT_NE(o.file_later.find(a), std::string::npos) << c.name;
    }
}

TEST(PrivateDir, IsMadePrivateAndReadsAndWritesInside) {
    TempDir tmp;
    std::string why;
    // Neither a nor b exists yet, so both are made here, with different modes: 0711 lets others
    // pass through a without listing it, while 0700 closes b to them.
    std::optional<PrivateDir> dir =
        PrivateDir::open(tmp.file("a/b"), ::geteuid(), ::getegid(), ::geteuid(), &why);
    ASSERT_TRUE(dir) << why;
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u) << "made above the folder: passable only";
    ASSERT_EQ(::stat(tmp.file("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_TRUE(dir->write_atomically("f", "data"));
    EXPECT_EQ(dir->read("f", 100).bytes, "data");
    // A file over the caller's limit is reported as such and not cut short: 4 bytes against a
    // limit of 3.
    EXPECT_EQ(dir->read("f", 3).status, FileContents::Status::kTooLarge);
    EXPECT_TRUE(dir->remove("f"));
    // Missing has a status of its own, so a caller can tell it from an empty file.
    EXPECT_EQ(dir->read("f", 100).status, FileContents::Status::kMissing);
}

// Owner and permission bits together, compared as one value to show that a folder was left alone.
struct FolderStatus {
    uid_t uid;
    mode_t mode;
    bool operator==(const FolderStatus &) const = default;
};

FolderStatus status_of(const std::string &path) {
    struct stat st {};
    // lstat reports on the path itself, so a link put in place of a folder would not be followed.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// The path <tmp>/s/t/u/v with a link in place of each component in turn;
// the link leads to a folder of root's, which must come out unchanged.
TEST(PrivateDir, ALinkAtAnyComponentIsRefusedAndNamed) {
    const std::vector<std::string> components = {"s", "s/t", "s/t/u", "s/t/u/v"};
    for (const std::string &linked : components) {
        // Covers a link in a path that does not exist yet, where the service would have to make
        // folders, and one put into a path that already does.
        for (const bool exists : {false, true}) {
            TempDir tmp;
            // The victim has a v inside, so that with s/t/u linked the full path leads to a real
            // folder and a plain open would succeed.
            ASSERT_EQ(::mkdir(tmp.file("victim").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir(tmp.file("victim/v").c_str(), 0755), 0);
            const std::string path = tmp.file("s/t/u/v");
            if (exists) {
                ASSERT_TRUE(pelk::make_private_dirs(path));
            }
            // Clears the component with everything below it, then makes the folders above it
            // again, which do not exist in the first round. The link can then take the free name.
            std::filesystem::remove_all(tmp.file(linked));
            std::filesystem::create_directories(
                std::filesystem::path(tmp.file(linked)).parent_path());
            ASSERT_EQ(::symlink(tmp.file("victim").c_str(), tmp.file(linked).c_str()), 0);
            const FolderStatus before = status_of(tmp.file("victim"));
            std::string why;
            // Another uid is asked for than the victim's owner, so any attempt to hand the folder
            // over through the link would show in its status. The error names the linked
            // component, not the whole path.
            EXPECT_FALSE(PrivateDir::open(path, 65534, 65534, 65534, &why)) << linked;
            EXPECT_EQ(why, tmp.file(linked) + ": is a link") << linked;
            // The plain folder opener refuses with the same words.
            EXPECT_FALSE(open_folder_safely(path, std::nullopt, false, &why)) << linked;
            EXPECT_EQ(why, tmp.file(linked) + ": is a link") << linked;
            EXPECT_EQ(status_of(tmp.file("victim")), before) << linked;
            // Both folders were made alike, by the same user with the same mode, so one saved
            // status serves for the two.
            EXPECT_EQ(status_of(tmp.file("victim/v")), before) << linked;
        }
    }
}

// A component of another owner is refused and named; one of the served
// user passes. A folder the service did not make is never changed.
TEST(PrivateDir, ForeignOwnersAreRefusedAndFoldersNotMadeHereStayAsTheyAre) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    // One uid stands for the served user and one for somebody with no part in the service. Root is
    // the third owner used below.
    constexpr uid_t kUser = 65534;
    constexpr uid_t kStranger = 4242;
    // The component is the one folder whose owner and mode the case changes; the other stays
    // root's. want_owner is who the opened folder must belong to, which can be the service's root
    // or the served user.
    struct Case {
        const char *name;
        std::string component;  // under tmp
        uid_t owner;
        mode_t mode;
        uid_t want_owner;   // of the opened folder
        const char *fault;  // empty: opened
    };
    // Above the folder, root and the served user are both accepted as owners. The folder itself
    // must belong to the wanted owner, and an existing one is refused rather than changed. Others
    // may read it, as in 0755, but group write in 0775 is refused.
    const std::vector<Case> cases = {
        {"stranger above", "s", kStranger, 0755, kUser,
         "owned by uid 4242, neither root nor uid 65534"},
        {"stranger's folder", "s/t", kStranger, 0700, kUser,
         "owned by uid 4242, neither root nor uid 65534"},
        {"user above the service's folder", "s", kUser, 0755, 0, ""},
        {"user's own folder", "s/t", kUser, 0700, kUser, ""},
        // The attack: root's existing folder is not handed to the user.
        {"root's folder for the user", "s/t", 0, 0755, kUser,
         "owned by uid 0, not by uid 65534 (a folder the service did not make is left as it is)"},
        {"user's folder for root", "s/t", kUser, 0700, 0,
         "owned by uid 65534, not by uid 0 (a folder the service did not make is left as it is)"},
        {"open to others' eyes", "s/t", kUser, 0755, kUser, ""},
        {"open to others' writes", "s/t", kUser, 0775, kUser,
         "mode 0775 lets others write; fix: chmod go-w <folder> (a folder the service did not "
         "make is left as it is)"},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        ASSERT_TRUE(pelk::make_private_dirs(tmp.file("s/t")));
        // Sets a known mode on the upper folder first; the case then overrides it where s is its
        // component.
        ASSERT_EQ(::chmod(tmp.file("s").c_str(), 0755), 0);
        ASSERT_EQ(::chown(tmp.file(c.component).c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(tmp.file(c.component).c_str(), c.mode), 0);
        // Taken after the case has set owner and mode, so it is the state that opening has to
        // leave.
        const FolderStatus before = status_of(tmp.file("s/t"));
        std::string why;
        std::optional<PrivateDir> dir =
            PrivateDir::open(tmp.file("s/t"), c.want_owner, c.want_owner, kUser, &why);
        if (std::string(c.fault).empty()) {
            EXPECT_TRUE(dir) << c.name << ": " << why;
        } else {
            EXPECT_FALSE(dir) << c.name;
            // The message is the refused folder, a colon and a space, then the fault. The two
            // parts are checked separately because the path differs with each run.
            const std::string where = why.substr(0, why.find(": "));
            EXPECT_TRUE(where == tmp.file("s") || where == tmp.file("s/t"))
                << c.name << ": " << why;
            std::string fault = c.fault;
            // The advice names the real folder, so the 8 characters of the placeholder give way to
            // this run's path before comparing.
            if (const size_t at = fault.find("<folder>"); at != std::string::npos) {
                fault.replace(at, 8, tmp.file("s/t"));
            }
            EXPECT_EQ(why.substr(why.find(": ") + 2), fault) << c.name;
        }
        // Holds for the opened folders as well: the one with mode 0755 is accepted but not
        // tightened to 0700.
        EXPECT_EQ(status_of(tmp.file("s/t")), before) << c.name;
    }
}

// Without --user the service serves the state folder's owner: the folder's
// own, never that of where a link leads.
TEST(CommandLine, TheServedUserIsTheStateFoldersOwnerWithoutFollowingALink) {
    TempDir tmp;
    ASSERT_EQ(::mkdir(tmp.file("state").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(tmp.file("state").c_str(), tmp.file("link").c_str()), 0);
    std::string why;
    // No arguments, so the state folder passed beside them settles the user.
    std::optional<CommandLine> line =
        parse_command_line({}, tmp.file("state"), "/bin/pelkvpnd", &why);
    ASSERT_TRUE(line) << why;
    EXPECT_EQ(line->service.user, ::geteuid());
    // The link points to the very folder accepted above, so its being a link is what gets it
    // refused.
    EXPECT_FALSE(parse_command_line({}, tmp.file("link"), "/bin/pelkvpnd", &why));
    EXPECT_EQ(why, "state folder refused: " + tmp.file("link") + ": is a link");
    if (::geteuid() == 0) {
        // Root makes the folder's owner differ from the running user, which shows that the answer
        // comes from the folder and not from the process.
        ASSERT_EQ(::chown(tmp.file("state").c_str(), 65534, 65534), 0);
        line = parse_command_line({}, tmp.file("state"), "/bin/pelkvpnd", &why);
        ASSERT_TRUE(line) << why;
        EXPECT_EQ(line->service.user, 65534u);
    }
}

// The service refuses a state or runtime folder reached through a link
// before it makes anything.
TEST(ServiceFolders, ALinkedStateOrRuntimeFolderKeepsTheServiceFromStarting) {
    struct Case {
        const char *name;
        std::string state;
        std::string runtime;
        std::string fault;
    };
    TempDir tmp;
    ASSERT_EQ(::mkdir(tmp.file("state").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp.file("elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(tmp.file("state").c_str(), tmp.file("state-link").c_str()), 0);
    // Placed inside a proper state folder, so the runtime path is reached through a link halfway
    // along it and not at its end.
    ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), tmp.file("state/run-link").c_str()), 0);
    const std::vector<Case> cases = {
        {"state through a link", tmp.file("state-link"), tmp.file("run"),
         "state folder refused: " + tmp.file("state-link") + ": is a link"},
        {"runtime through a link", tmp.file("state"), tmp.file("state/run-link/run"),
         tmp.file("state/run-link") + ": is a link"},
        {"no links", tmp.file("state"), tmp.file("state/run"), "incomplete platform"},
    };
    for (const Case &c : cases) {
        ServiceOptions o;
        o.state_dir = c.state;
        o.runtime_dir = c.runtime;
        o.user = ::geteuid();
        o.group = ::getegid();
        Service service(o);
        std::string why;
        // The callback returns a platform with nothing filled in, so the service cannot open in
        // the last case either. Its different reason shows that the folders had been accepted by
        // then, while the first two cases stop at the link.
        EXPECT_FALSE(service.open([](const PrivateDir &) { return ServicePlatform{}; }, &why));
        EXPECT_EQ(why, c.fault) << c.name;
    }
    // The folder run was not made at the far end of the link, so the refusal came before any
    // folder was created there.
    EXPECT_FALSE(std::filesystem::exists(tmp.file("elsewhere/run")));
}

// Settings with nothing but a server list. has_dns is set even for an empty list, so the case
// without servers tests the list and not the flag.
ValidatedSettings dns(std::vector<uint32_t> servers) {
    ValidatedSettings s;
    s.has_dns = true;
    s.dns_servers = std::move(servers);
    return s;
}

// The order of members matters: dir and path are built from tmp, which has to exist first and is
// destroyed last. The resolver file itself is not made here, as one test needs it to be absent.
struct ResolvFixture {
    TempDir tmp;
    PrivateDir dir = open_dir(tmp);
    std::string path = tmp.file("resolv.conf");
    // The options line is something the service does not write, so it comes back only if the whole
    // file was saved and not just its servers.
    const std::string original = "nameserver 198.18.9.9\noptions edns0\n";
};

TEST(ResolvConfFile, IsWrittenAndPutBack) {
    ResolvFixture f;
    write_text(f.path, f.original);
    {
        auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
        // apply returns an error if there is one, so a false result means it worked.
        ASSERT_FALSE(backend->apply("pelktun0", dns({0xc6120035u}), false));
        EXPECT_NE(read_text(f.path).find("nameserver 198.18.0.53\n"), std::string::npos);
        // The earlier server is gone from the file: the tunnel's servers replace the list and are
        // not added to it.
        EXPECT_EQ(read_text(f.path).find("198.18.9.9"), std::string::npos);
        // A second application replaces the first; the original stays saved.
        ASSERT_FALSE(backend->apply("pelktun0", dns({0xc6120036u}), false));
        EXPECT_NE(read_text(f.path).find("nameserver 198.18.0.54\n"), std::string::npos);
        backend->restore();
        EXPECT_EQ(read_text(f.path), f.original);
        // The saved copy is dropped after restoring, so a later start finds nothing to put back
        // over a newer file.
        EXPECT_FALSE(f.dir.exists("resolv.conf.saved"));
        // No servers: the file is not touched.
        ASSERT_FALSE(backend->apply("pelktun0", dns({}), false));
        EXPECT_EQ(read_text(f.path), f.original);
        // Leaves the tunnel's file in place on purpose, so that the end of the scope has something
        // to restore.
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
    // Somebody else writes the file while the tunnel is up. It no longer matches what the service
    // wrote, so restore leaves it alone and still drops the saved copy, which is out of date.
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
    // The child ends with _exit while the backend is alive, so its destructor does not run and the
    // saved copy and the note of what was written stay in the folder. The exit code tells the
    // parent whether apply worked.
    if (child == 0) {
        auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
        ::_exit(backend->apply("pelktun0", dns({0xc6120035u}), false) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The dead service's text is still in the file, which makes sure that the recovery below has
    // something to do.
    EXPECT_NE(read_text(f.path).find("nameserver 198.18.0.53"), std::string::npos);
    // Works from what the folder holds, with no backend alive. Both files are needed: one to see
    // that the resolver file is still the service's own, the other to put back.
    recover_resolv_conf(f.dir, f.path);
    EXPECT_EQ(read_text(f.path), f.original);
    EXPECT_FALSE(f.dir.exists("resolv.conf.written"));
}

TEST(ResolvConfFile, AMissingFileIsMadeAndRemovedAgain) {
    ResolvFixture f;
    auto backend = make_dns_backend(DnsMode::kFile, f.dir, f.path);
    // With no original to save, the service has to remember that there was none, so that restoring
    // means removing the file and not leaving an empty one.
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
    // Here an error is expected. No note of a written file may stay behind, or a later start would
    // take the path for one that the service had written.
    EXPECT_TRUE(backend->apply("pelktun0", dns({0xc6120035u}), false));
    EXPECT_FALSE(f.dir.exists("resolv.conf.written"));
}

}  // namespace
}  // namespace pelk::ios::ne

/*
 * Checks that DeviceStorage keeps its two maps, sys and device, intact on disk through bad input,
 * failed writes and sudden death. A test usually places a file in a temporary folder, opens a
 * storage on it, changes a value and compares the resulting file, its rights or a newly opened
 * storage. Opening a storage loads the file and sets a damaged one aside; each accepted change
 * writes the full contents to a temporary file that is renamed over the old one. Values that
 * cannot be written stay in memory for a later save, while invalid text is refused outright.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "core/device_storage.h"
#include "core/text_json.h"
#include "platform/files.h"
#include "temp_folder.h"

namespace fs = std::filesystem;

namespace {

std::string read(const std::string &path)
{
    std::string text;
    mv::read_whole_file(path, text);
    return text;
}

void write(const std::string &path, const std::string &text)
{
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // storage opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the set-id and sticky bits too, so an unexpected one also fails the
    // comparison.
    return st.st_mode & 07777;
}

TEST(DeviceStorage, WritesTheExactFileWithPrivateModes)
{
    gptest::TempFolder tmp;
    // Neither a nor b exists yet. The first save has to create both, and both must be private.
    const std::string folder = tmp.path + "/a/b";
    mv::DeviceStorage storage(folder);
    ASSERT_TRUE(storage.set_sys("secret", "s3"));
    ASSERT_TRUE(storage.set_sys("device", "12"));
    ASSERT_TRUE(storage.set_device("name", "caf\xc3\xa9 \"x\""));
    // Both maps and the keys inside them are sorted, whatever the order of the calls. UTF-8 text
    // is written as it is, while quotes are escaped.
    EXPECT_EQ(read(folder + "/storage.json"), "{\n"
                                              "  \"device\": {\n"
                                              "    \"name\": \"caf\xc3\xa9 \\\"x\\\"\"\n"
                                              "  },\n"
                                              "  \"sys\": {\n"
                                              "    \"device\": \"12\",\n"
                                              "    \"secret\": \"s3\"\n"
                                              "  }\n"
                                              "}");
    EXPECT_EQ(mode_of(folder + "/storage.json"), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(tmp.path + "/a"), 0700u);
    EXPECT_FALSE(fs::exists(folder + "/storage.json.tmp")) << "the temporary file is renamed into place";

    mv::DeviceStorage empty_maps(tmp.path + "/c");
    // A map without entries is still written, as an empty object.
    ASSERT_TRUE(empty_maps.set_sys("k", ""));
    EXPECT_EQ(read(tmp.path + "/c/storage.json"), "{\n  \"device\": {},\n  \"sys\": {\n    \"k\": \"\"\n  }\n}");
}

TEST(DeviceStorage, TightensAFileLeftWithWiderRights)
{
    gptest::TempFolder tmp;
    // The mode given to open applies to a newly created file alone. A leftover temporary file
    // could therefore keep 0644 and pass it on to storage.json through the rename.
    write(tmp.path + "/storage.json.tmp", "old");
    ::chmod((tmp.path + "/storage.json.tmp").c_str(), 0644);
    mv::DeviceStorage storage(tmp.path);
    ASSERT_TRUE(storage.set_sys("key", "k"));
    EXPECT_EQ(mode_of(tmp.path + "/storage.json"), 0600u);
}

TEST(DeviceStorage, ReadsNestedAndFlatLayouts)
{
    gptest::TempFolder tmp;
    // The flat layout puts a prefix on each key, mv.sys. or mv.dev., and the nested one uses two
    // objects. Here timezone appears in both, and the numbers, the object and the key "other" test
    // what gets dropped.
    write(tmp.path + "/storage.json",
          R"({"mv.sys.timezone":"UTC0","mv.sys.host":"h:1","mv.dev.x":5,"mv.dev.y":"5","other":"o",)"
          R"("sys":{"timezone":"CST-8","n":1,"o":{}},"device":{"z":"zz"}})");
    mv::DeviceStorage storage(tmp.path);
    EXPECT_EQ(storage.get_sys("timezone"), "CST-8") << "nested wins over flat";
    EXPECT_EQ(storage.get_sys("host"), "h:1");
    EXPECT_EQ(storage.get_sys("n"), "");
    // On failure find_device must leave the caller's text alone, so a default placed there
    // beforehand survives.
    std::string out = "unchanged";
    EXPECT_FALSE(storage.find_device("x", out)) << "a number is not a stored value";
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(storage.find_device("y", out));
    EXPECT_EQ(out, "5");
    EXPECT_EQ(storage.get_device("z"), "zz");

    // One change rewrites the whole file, which moves the flat keys to the nested layout and drops
    // whatever was not loaded as a string.
    ASSERT_TRUE(storage.set_device("w", ""));
    const mv::json written = mv::json::parse(read(tmp.path + "/storage.json"));
    EXPECT_EQ(written,
              mv::json::parse(R"({"device":{"w":"","y":"5","z":"zz"},"sys":{"host":"h:1","timezone":"CST-8"}})"))
        << "only the nested layout is written back";
    // An empty stored value counts as found, which get_sys and get_device cannot tell apart from a
    // missing one.
    EXPECT_TRUE(storage.find_device("w", out));
    EXPECT_EQ(out, "");
}

TEST(DeviceStorage, DamagedFilesLoadEmptyAndAreKeptAside)
{
    struct Case {
        const char *name;
        std::string content;
        bool kept;
    };
    // Valid JSON that is not an object counts as damaged as well. An empty file holds nothing
    // worth keeping, so it gets no backup.
    const std::vector<Case> cases = {
        {"empty file", "", false},
        {"array", "[1,2]", true},
        {"cut off", "{\"sys\":{\"key\":\"abc", true},
        {"string", "\"x\"", true},
    };
    for (const auto &c : cases) {
        gptest::TempFolder tmp;
        const std::string file = tmp.path + "/storage.json";
        write(file, c.content);
        mv::DeviceStorage storage(tmp.path);
        EXPECT_TRUE(storage.sys_values().empty()) << c.name;
        // The save has to succeed after a damaged load, and must not cost the content that was set
        // aside.
        ASSERT_TRUE(storage.set_sys("a", "1")) << c.name;
        EXPECT_EQ(fs::exists(file + ".damaged"), c.kept) << c.name;
        if (c.kept)
            EXPECT_EQ(read(file + ".damaged"), c.content) << c.name;
    }
    gptest::TempFolder tmp;
    write(tmp.path + "/storage.json", "{bad");
    // Opening alone moves the damaged file aside, without any save. Doing it twice shows the
    // second backup getting a numbered name.
    mv::DeviceStorage{tmp.path};
    write(tmp.path + "/storage.json", "{worse");
    mv::DeviceStorage{tmp.path};
    EXPECT_EQ(read(tmp.path + "/storage.json.damaged"), "{bad");
    EXPECT_EQ(read(tmp.path + "/storage.json.damaged.1"), "{worse") << "an earlier backup is never overwritten";
}

TEST(DeviceStorage, RefusesValuesThatAreNotUtf8)
{
    gptest::TempFolder tmp;
    mv::DeviceStorage storage(tmp.path);
    ASSERT_TRUE(storage.set_sys("good", "1"));
    // The byte 0xff cannot occur in UTF-8, and 0xc3 needs a second byte after it. The key is
    // checked like the value, since both end up in the file.
    EXPECT_FALSE(storage.set_sys("bad", "\xff\xfe"));
    EXPECT_FALSE(storage.set_device("\xc3", "x"));
    EXPECT_EQ(storage.get_sys("bad"), "") << "a refused value is not kept in memory";
    EXPECT_TRUE(storage.set_sys("later", "2")) << "a refused value must not break later saves";
    EXPECT_EQ(mv::DeviceStorage(tmp.path).sys_values(),
              (std::map<std::string, std::string>{{"good", "1"}, {"later", "2"}}));
}

// A failed write is treated differently from refused text: the call returns false, but the running
// device can go on using the value.
TEST(DeviceStorage, FailedWritesKeepTheValueInMemory)
{
    gptest::TempFolder tmp;
    write(tmp.path + "/file", "x");
    mv::DeviceStorage storage(tmp.path + "/file/sub");
    EXPECT_FALSE(storage.set_sys("k", "v"));
    EXPECT_FALSE(storage.set_device("d", "w"));
    EXPECT_EQ(storage.get_sys("k"), "v");
    EXPECT_EQ(storage.get_device("d"), "w");
}

TEST(DeviceStorage, AValueWhoseWriteFailedIsWrittenByTheNextSave)
{
    struct Case {
        const char *name;
        std::function<bool(mv::DeviceStorage &)> again; // a save that changes nothing in memory
    };
    // None of these calls changes a value, so a storage that saved on changes alone would skip the
    // write. It has to remember that an earlier save failed.
    const Case cases[] = {
        {"same sys value", [](mv::DeviceStorage &s) { return s.set_sys("k", "v"); }},
        {"same device value", [](mv::DeviceStorage &s) { return s.set_device("d", "w"); }},
        {"nothing missing",
         [](mv::DeviceStorage &s) {
             // Both k and d already have their values or need none, so nothing is filled in and
             // the pending write is the sole reason to save.
             return s.fill_missing({{"k", "v"}}, {});
         }},
    };
    for (const Case &c : cases) {
        gptest::TempFolder tmp;
        const std::string blocker = tmp.path + "/file";
        write(blocker, "x"); // a file where the folder's parent should be: every write fails
        const std::string folder = blocker + "/sub";
        {
            mv::DeviceStorage storage(folder);
            EXPECT_FALSE(storage.set_sys("k", "v")) << c.name;
            EXPECT_FALSE(storage.set_device("d", "w")) << c.name;
            // Swapping the blocking file for a folder lets the next save succeed while the same
            // storage object is still alive.
            fs::remove(blocker);
            fs::create_directory(blocker);
            // One save must bring out both waiting values, whichever map the call addresses.
            EXPECT_TRUE(c.again(storage)) << c.name;
        }
        mv::DeviceStorage reloaded(folder);
        EXPECT_EQ(reloaded.get_sys("k"), "v") << c.name << ": the value was lost to the restart";
        EXPECT_EQ(reloaded.get_device("d"), "w") << c.name;
    }
}

// A child saves in a loop and reports each save on a pipe; it is killed at several points.
TEST(DeviceStorage, SigkillDuringSavesLeavesAWholeFile)
{
    // The kill is sent after this many reports, but the child keeps running meanwhile, so the
    // signal can land at any stage of a save.
    for (int kill_after : {1, 7, 40, 150}) {
        gptest::TempFolder tmp;
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            mv::DeviceStorage storage(tmp.path);
            for (long i = 0;; ++i) {
                // The return values are ignored; the parent judges the outcome by the file alone.
                storage.set_sys("counter", std::to_string(i));
                // The length runs from 1000 to 5999, so the file size changes between saves and a
                // partly replaced file would not parse.
                storage.set_device("padding", std::string(std::size_t(1000 + i % 5000), 'p'));
                // The report follows both saves, so each byte the parent reads stands for one
                // finished round.
                if (::write(report[1], "s", 1) != 1)
                    ::_exit(1);
            }
        }
        ::close(report[1]);
        // The parent has closed its write end by now. If the child dies early, read returns 0 and
        // the test fails instead of hanging.
        char byte;
        for (int seen = 0; seen < kill_after; ++seen)
            ASSERT_EQ(::read(report[0], &byte, 1), 1);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(report[0]);
        // Makes sure the child was stopped by a signal and did not leave through _exit.
        ASSERT_TRUE(WIFSIGNALED(status));

        // The file is parsed directly, because opening a DeviceStorage would set a damaged file
        // aside and show it as empty.
        const mv::json doc = mv::parse_json_object(read(tmp.path + "/storage.json"));
        ASSERT_TRUE(doc.is_object()) << "file damaged after kill at save " << kill_after;
        const long counter = std::stol(doc["sys"]["counter"].get<std::string>());
        // Counting starts at 0, so 40 reports mean that value 39 was saved. The child may have got
        // further before the signal, hence no upper limit.
        EXPECT_GE(counter, kill_after - 1);
        EXPECT_EQ(doc["device"]["padding"].get<std::string>().size() >= 1000, true);
        EXPECT_FALSE(fs::exists(tmp.path + "/storage.json.damaged"));
    }
}

} // namespace

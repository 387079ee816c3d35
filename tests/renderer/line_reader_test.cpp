/*
 * Feeds byte segments to a LineReader and compares the collected lines and the failure state,
 * covering line ends, split characters, malformed UTF-8 and the length cap. A reader takes feed()
 * calls in order and then finish(), which yields a last line without a line end.
 */
#include "core/renderer/line_reader.h"

#include <gtest/gtest.h>

namespace {

struct FramingCase {
    const char *name;
    std::vector<QByteArray> segments;
    QStringList lines; // after feeding every segment and finishing
    // Lines completed before the failure still count, so a failing case can expect some.
    bool fails = false;
};

TEST(LineReader, FramingTable)
{
    const QByteArray euro("\xE2\x82\xAC");
    const std::vector<FramingCase> cases = {
        {"LF", {"a\nb\n"}, {"a", "b"}},
        {"CR LF", {"a\r\nb\r\n"}, {"a", "b"}},
        {"CR alone", {"a\rb\r"}, {"a", "b"}},
        {"CR LF split across segments", {"a\r", "\nb\n"}, {"a", "b"}},
        {"CR then CR is an empty line", {"a\r\rb\n"}, {"a", "", "b"}},
        {"batched lines in one segment",
         {"{\"x\":1}\n{\"x\":2}\r\n{\"x\":3}\r"},
         {"{\"x\":1}", "{\"x\":2}", "{\"x\":3}"}},
        {"line across segments", {"ab", "cd", "e\n"}, {"abcde"}},
        {"multi-byte character split",
         {QByteArray("x") + euro.left(1), euro.mid(1, 1), euro.mid(2) + "y\n"},
         {QStringLiteral("x\u20ACy")}},
        {"last line without a line end", {"a\nb"}, {"a", "b"}},
        {"overlong encoding is malformed", {"a\n\xC0\xAF\n"}, {"a"}, true},
        {"lone continuation byte is malformed", {"\x80\n"}, {}, true},
        {"truncated character at the end is malformed", {QByteArray("x") + euro.left(2)}, {}, true},
        {"encoded surrogate is malformed", {"\xED\xA0\x80\n"}, {}, true},
        {"line at the cap passes", {QByteArray(16, 'a') + "\n"}, {QString(16, QLatin1Char('a'))}},
        {"line over the cap fails", {QByteArray(10, 'a'), QByteArray(7, 'a')}, {}, true},
        {"lines before the over-long one survive", {"ok\n" + QByteArray(17, 'b') + "\n"}, {"ok"}, true},
    };
    for (const FramingCase &c : cases) {
        // The cap is 16 bytes without the line end: 16 pass, while segments of 10 and 7 make 17
        // and fail before a line end arrives.
        LineReader reader(16);
        QStringList got;
        for (const QByteArray &segment : c.segments)
            got += reader.feed(segment);
        got += reader.finish();
        EXPECT_EQ(got, c.lines) << c.name;
        EXPECT_EQ(reader.failed(), c.fails) << c.name << ": " << reader.error().toStdString();
    }
}

TEST(LineReader, NothingAfterFailure)
{
    LineReader reader(64);
    // FF never occurs in valid UTF-8, so this line fails the reader for good; the valid line after
    // it must yield nothing.
    EXPECT_TRUE(reader.feed("\xFF\n").isEmpty());
    ASSERT_TRUE(reader.failed());
    EXPECT_TRUE(reader.feed("fine\n").isEmpty());
    EXPECT_TRUE(reader.finish().isEmpty());
}

} // namespace

// The JSON writer: the bytes scripts and tests have read so far, whatever a name holds.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/text.h"

namespace velk::cli {
namespace {

TEST(Json, StringsKeepTheirEscapes) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const std::vector<Case> cases{
        {"plain.mp3", "\"plain.mp3\""},
        {"quote\" and \\ back", "\"quote\\\" and \\\\ back\""},
        {"bad\x01name\x1b[2J", "\"bad\\u0001name\\u001B[2J\""},
        {"\b\f\n\r\t", "\"\\u0008\\u000C\\u000A\\u000D\\u0009\""},
        {"del\x7f", "\"del\\u007F\""},
        {"caf\xC3\xA9 \xE2\x80\xA6", "\"caf\xC3\xA9 \xE2\x80\xA6\""},  // UTF-8 as it is
        {"a/b", "\"a/b\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonQuote(c.text), c.quoted) << c.text;
}

TEST(Json, DocumentsInTheOrderWritten) {
    Json j;
    j.BeginObject()
        .String("z", "first")
        .Number("neg", -5)
        .Unsigned("big", std::numeric_limits<std::uint64_t>::max())
        .Bool("yes", true)
        .Null("none")
        .Fixed("half", 0.5, 6)
        .Fixed("third", 1.0 / 3.0, 3)
        .Fixed("nan", std::numeric_limits<double>::quiet_NaN(), 6)
        .BeginArray("list")
        .Unsigned("ignored", 1)
        .BeginObject()
        .EndObject()
        .EndArray()
        .Name("name", "ok")
        .Name("raw", "\xFF")
        .EndObject();
    // A key given inside an array is dropped, so "ignored" leaves just 1. Fixed trims trailing
    // zeros, 0.5 with 6 digits staying 0.5, and writes NaN as null, since JSON has no such number.
    // Name replaces the invalid byte FF by U+FFFD and adds raw_hex to keep it.
    EXPECT_EQ(j.Text(),
              "{\"z\":\"first\",\"neg\":-5,\"big\":18446744073709551615,\"yes\":true,"
              "\"none\":null,\"half\":0.5,\"third\":0.333,\"nan\":null,\"list\":[1,{}],"
              "\"name\":\"ok\",\"raw\":\"\xEF\xBF\xBD\",\"raw_hex\":\"ff\"}");
    EXPECT_EQ(Json().Text(), "");
}

}  // namespace
}  // namespace velk::cli

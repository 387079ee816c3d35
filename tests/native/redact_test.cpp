/*
 * Runs a table of log lines through mv::redact_secrets and compares the whole result, so both a
 * missed secret and damage to the surrounding text fail. A quoted value under one of the listed
 * names becomes three asterisks, also when the JSON sits escaped inside another text. The input
 * need not be valid JSON: a prefix before the object or a value cut off at the end is handled too.
 */
#include "core/redact.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char *name;
    std::string in;
    std::string out;
};

TEST(RedactSecrets, MasksSecretTextsAndLeavesTheRestAlone)
{
    const std::vector<Case> cases = {
        {"plain line", "connected to broker", "connected to broker"},
        {"direct member", R"(info:{"id":7,"secret":"s3cr3t","key":"k"})", R"(info:{"id":7,"secret":"***","key":"k"})"},
        {"spaces around colon", R"({"password" : "hunter2"})", R"({"password" : "***"})"},
        {"escaped quote inside", R"({"token":"a\"b","x":1})", R"({"token":"***","x":1})"},
        {"backslash at end", R"({"pwd":"a\\","x":"y"})", R"({"pwd":"***","x":"y"})"},
        {"every name", R"({"secret":"1","password":"2","passwd":"3","pwd":"4","token":"5","ctrlcode":"802136"})",
         R"({"secret":"***","password":"***","passwd":"***","pwd":"***","token":"***","ctrlcode":"***"})"},
        {"json inside a text",
         R"({"name":"user_info","info":"{\"user\":\"u\",\"password\":\"p@ss\",\"secret\":\"zz\"}"})",
         R"({"name":"user_info","info":"{\"user\":\"u\",\"password\":\"***\",\"secret\":\"***\"}"})"},
        {"escaped quote one level down", R"({"info":"{\"token\":\"a\\\"b\",\"n\":1}"})",
         R"({"info":"{\"token\":\"***\",\"n\":1}"})"},
        {"name as a value is not a member", R"({"name":"secret","info":"x"})", R"({"name":"secret","info":"x"})"},
        {"number value left", R"({"secret":12})", R"({"secret":12})"},
        {"longer name not matched", R"({"secretary":"bob"})", R"({"secretary":"bob"})"},
        {"unterminated value", R"({"secret":"abc)", R"({"secret":"***)"},
        {"empty value", R"({"secret":""})", R"({"secret":"***"})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mv::redact_secrets(c.in), c.out) << c.name;
}

} // namespace

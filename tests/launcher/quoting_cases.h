// Arguments and the exact form the quoting writes for each. The host tests check the written
// forms; the Windows tests check that the platform's splitter reads each form back as the
// argument, so the table itself is judged by the platform.
#pragma once

#include "text/utf16.h"

struct QuoteCase {
  const char* name;
  const Utf16* argument;
  const Utf16* written;
};

inline const QuoteCase quote_cases[] = {
    {"no trigger", U16("plain.txt"), U16("plain.txt")},
    {"trailing backslash without trigger", U16("C:\\dir\\"), U16("C:\\dir\\")},
    {"backslashes before letters", U16("a\\\\b\\c"), U16("a\\\\b\\c")},
    {"lone backslash", U16("\\"), U16("\\")},
    {"space", U16("a b"), U16("\"a b\"")},
    {"space and trailing backslash", U16("a b\\"), U16("\"a b\\\\\"")},
    {"space and two trailing backslashes", U16("a b\\\\"), U16("\"a b\\\\\\\\\"")},
    {"quote", U16("a\"b"), U16("\"a\\\"b\"")},
    {"one backslash before quote", U16("a\\\"b"), U16("\"a\\\\\\\"b\"")},
    {"two backslashes before quote", U16("a\\\\\"b"), U16("\"a\\\\\\\\\\\"b\"")},
    {"lone quote", U16("\""), U16("\"\\\"\"")},
    {"two quotes", U16("\"\""), U16("\"\\\"\\\"\"")},
    {"quote at the end after backslashes", U16("x\\\\\""), U16("\"x\\\\\\\\\\\"\"")},
    {"backslash before ordinary unit inside quotes", U16("a\\ b"), U16("\"a\\ b\"")},
    {"tab", U16("a\tb"), U16("\"a\tb\"")},
    {"line feed", U16("a\nb"), U16("\"a\nb\"")},
    {"vertical tab", U16("a\vb"), U16("\"a\vb\"")},
    {"carriage return is not a trigger", U16("a\rb"), U16("a\rb")},
    {"empty", U16(""), U16("\"\"")},
    {"path with a space", U16("C:\\Program Files\\app.exe"), U16("\"C:\\Program Files\\app.exe\"")},
    {"non-ASCII with a space", U16("\u00e9 \u4e2d"), U16("\"\u00e9 \u4e2d\"")},
};

/*
** Tests of the path functions with the Linux analogs ('/' separator,
** absolute paths in place of drive paths, case-sensitive comparison).
*/
#include "desktop/AGPath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(PathTest, Combine) {
    struct {
        const char *dir, *file, *expect;
    } cases[] = {
        {"/palm/Jones/MAL", "servers.dat", "/palm/Jones/MAL/servers.dat"},
        {"/palm/Jones/MAL/", "servers.dat", "/palm/Jones/MAL/servers.dat"},
        {"", "servers.dat", "servers.dat"},
    };
    for (const auto &c : cases) {
        // The buffer starts with other text, so a result that was not written, above all for the
        // empty directory, would show.
        char buf[AG_MAX_PATH] = "junk";
        EXPECT_STREQ(PathCombine(buf, c.dir, c.file), c.expect);
    }
    // A null directory or file name leaves the buffer as it was, and the call still returns the
    // buffer.
    char buf[AG_MAX_PATH] = "untouched";
    EXPECT_STREQ(PathCombine(buf, nullptr, "x"), "untouched");
    EXPECT_STREQ(PathCombine(buf, "/d", nullptr), "untouched");
    // A result that does not fit empties the buffer. PathAppend differs: it reports FALSE and
    // keeps the old path.
    std::string longDir(300, 'd');
    EXPECT_STREQ(PathCombine(buf, longDir.c_str(), "x"), "");
}

TEST(PathTest, Append) {
    struct {
        const char *path, *more, *expect;
    } cases[] = {
        {"/Palm", "/Palm/Jones", "/Palm/Jones"},   // absolute under the path
        {"/Palm/", "/Palm/Jones", "/Palm/Jones"},
        {"/Palm", "Jones", "/Palm/Jones"},         // relative
        {"/Palm/", "Jones", "/Palm/Jones"},
        {"/Palm", "/Jones", "/Palm/Jones"},        // leading separator, not doubled
        {"", "/Palm/Jones", "/Palm/Jones"},        // onto an empty path: unchanged text
        {"", "Jones", "Jones"},
        {"/palm", "/Palm/Jones", "/palm/Palm/Jones"},  // case-sensitive
        {"/Palm", "", "/Palm/"},                   // nothing found: trailing separator
        {"/Palm", "libinstaide.so", "/Palm/libinstaide.so"},
    };
    for (const auto &c : cases) {
        char buf[AG_MAX_PATH];
        // PathAppend changes its first argument in place, so the constant text is copied into a
        // writable buffer first.
        strcpy(buf, c.path);
        EXPECT_TRUE(PathAppend(buf, c.more));
        EXPECT_STREQ(buf, c.expect) << c.path << " + " << c.more;
    }
    char buf[AG_MAX_PATH] = "/Palm";
    EXPECT_TRUE(PathAppend(buf, nullptr));
    EXPECT_STREQ(buf, "/Palm");
    // AG_MAX_PATH characters leave no room for the terminating NUL, so this text cannot fit
    // whatever the path before it.
    std::string longMore(AG_MAX_PATH, 'm');
    EXPECT_FALSE(PathAppend(buf, longMore.c_str()));
    EXPECT_STREQ(buf, "/Palm");
}

TEST(PathTest, RemoveFileSpecFindExtensionIsURL) {
    // The cut is made at the last separator, which goes too; the space in the directory name plays
    // no part.
    char buf[AG_MAX_PATH] = "/Program Files/HotSync";
    EXPECT_TRUE(PathRemoveFileSpec(buf));
    EXPECT_STREQ(buf, "/Program Files");
    // Without a separator there is nothing to remove: the result is FALSE and the text stays.
    char none[AG_MAX_PATH] = "hotsync";
    EXPECT_FALSE(PathRemoveFileSpec(none));
    EXPECT_STREQ(none, "hotsync");
    EXPECT_FALSE(PathRemoveFileSpec(nullptr));

    // The search does not stop at a separator, so a dot in a directory name counts and the result
    // runs on to the end of the path. Callers that need the extension of the file itself have to
    // pass the file name alone.
    const char *p = "/dir.old/file";
    EXPECT_STREQ(PathFindExtension(p), ".old/file");
    EXPECT_EQ(PathFindExtension("/dir/file"), nullptr);
    EXPECT_EQ(PathFindExtension(nullptr), nullptr);
    EXPECT_TRUE(PathIsURL("not a url"));
    EXPECT_TRUE(PathIsURL(nullptr));
}

}  // namespace

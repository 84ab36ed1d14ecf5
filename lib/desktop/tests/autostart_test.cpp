/*
** UsbToggle's autostart entry: its text (paths quoted as the desktop entry
** format requires), where corvane-setup --autostart writes it, and what it
** refuses.
*/
#include "desktop/Autostart.h"

#include "desktop_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// The tests build the entry text in-process for chosen paths, then run the setup program through
// the shell and read back the file it wrote. execLine cuts the Exec value out of the text, and run
// turns a shell command into its exit status. In the second test the successful run must come
// first, because the text it wrote is what the refused run has to leave alone.
int run(const std::string &cmd) {
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string execLine(const std::string &program) {
    char *entry = CorvaneAutostartEntry(program.c_str());
    std::string text = entry ? entry : "";
    free(entry);
    // The leading newline makes the match start at a line, and "\nExec=" is 6 characters long. The
    // search for the line's end begins at at + 1 to step over that newline.
    size_t at = text.find("\nExec=");
    return at == std::string::npos ? "" : text.substr(at + 6, text.find('\n', at + 1) - at - 6);
}

TEST_F(DesktopTest, AutostartExecQuotesThePath) {
    EXPECT_EQ(execLine("/usr/bin/UsbToggle"), "\"/usr/bin/UsbToggle\"");
    EXPECT_EQ(execLine("/opt/my apps/UsbToggle"), "\"/opt/my apps/UsbToggle\"");
    EXPECT_EQ(execLine("/opt/100%/UsbToggle"), "\"/opt/100%%/UsbToggle\"");
    // In the file both $ and the inner quote carry two backslashes: quoting adds one, and the
    // string escaping of desktop entries doubles it.
    EXPECT_EQ(execLine("/opt/$x/a\"b"), "\"/opt/\\\\$x/a\\\\\"b\"");
}

TEST_F(DesktopTest, SetupWritesAValidAutostartEntry) {
    std::string config = dir_ + "/xdg-config";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    std::string program = dir_ + "/bin dir/UsbToggle";
    makeDir(dir_ + "/bin dir");
    writeFile(program, "#!/bin/sh\n");
    chmod(program.c_str(), 0755);

    ASSERT_EQ(run("'" CORVANE_SETUP_TOOL "' --quiet --autostart --usbtoggle-program '" + program + "'"), 0);
    std::string entry = config + "/autostart/corvane-usbtoggle.desktop";
    std::string text = readFile(entry);
    EXPECT_NE(text.find("Exec=\"" + program + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    if (access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        EXPECT_EQ(run("desktop-file-validate '" + entry + "'"), 0) << text;
    }

    // A missing program is refused, the entry left as it was.
    EXPECT_EQ(run("'" CORVANE_SETUP_TOOL "' --quiet --autostart --usbtoggle-program /nonexistent/UsbToggle 2>/dev/null"), 1);
    EXPECT_EQ(readFile(entry), text);
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace

/*
** Shared fixture of the window tests: a private registry store and
** directory, the terminal mirror captured into a file, a fast window
** clock, and a modal hook that runs a test's lambda on each modal window.
*/
#ifndef CORVANE_SYNCWINDOWS_FIXTURE_H
#define CORVANE_SYNCWINDOWS_FIXTURE_H

#include "SyncWindows.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/syncwindows-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("CORVANE_CONFIG_DIR", dir_.c_str(), 1);
        setenv("CORVANE_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        setenv("CORVANE_DATA_DIR", (dir_ + "/data").c_str(), 1);
        // Qt's runtime directory in the test's own directory, not a
        // shared /tmp/runtime-USER left behind.
        ASSERT_EQ(mkdir((dir_ + "/xdg").c_str(), 0700), 0);
        setenv("XDG_RUNTIME_DIR", (dir_ + "/xdg").c_str(), 1);
        mirrorPath_ = dir_ + "/mirror.txt";
        mirror_ = std::fopen(mirrorPath_.c_str(), "w+");
        ASSERT_NE(mirror_, nullptr);
        SyncWindowsSetMirror(1, mirror_);
        SyncWindowsSetTimeScale(100);
        hooks_.clear();
        hookCalls_ = 0;
        SyncWindowsSetModalHook(&WindowsTest::hookTrampoline, this);
    }

    void TearDown() override {
        SyncWindowsSetModalHook(nullptr, nullptr);
        SyncWindowsSetMirror(-1, nullptr);
        SyncWindowsSetTimeScale(1);
        std::fclose(mirror_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }

    // Hooks run in order, one per modal window; none left: the window is
    // left alone (its countdown closes it).
    using Hook = std::function<void(QWidget *, int)>;
    void onModal(Hook hook) { hooks_.push_back(std::move(hook)); }

    std::vector<std::string> mirrorLines() {
        std::fflush(mirror_);
        std::ifstream in(mirrorPath_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    template <typename T> static T *child(QWidget *w, const char *id) {
        return w->findChild<T *>(QString::fromLatin1(id));
    }

    std::string dir_;
    int hookCalls_ = 0;

private:
    static void hookTrampoline(void *dialog, int32_t id, void *data) {
        auto *self = static_cast<WindowsTest *>(data);
        int index = self->hookCalls_++;
        if (index < (int)self->hooks_.size()) self->hooks_[index](static_cast<QWidget *>(dialog), id);
    }

    std::string mirrorPath_;
    FILE *mirror_ = nullptr;
    std::vector<Hook> hooks_;
};

#endif

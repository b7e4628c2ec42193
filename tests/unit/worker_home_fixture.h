// A private home folder for the worker tests: PLIVETFL_HOME points into a
// fresh temporary folder for each test and everything goes with it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class WorkerHome : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/plivetfl-worker-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        home = root + "/home";
        std::filesystem::create_directories(home);
        setenv("PLIVETFL_HOME", home.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PLIVETFL_HOME");
        std::filesystem::remove_all(root);
    }

    static std::string read_text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void write_text(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    std::string root, home;
};

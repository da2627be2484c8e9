// Scratch directories and matrix files spelled out byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Bytes of a matrix file: the two header fields, then the given doubles
// (which need not match the header: that is how faulty files are made).
std::string matrix_bytes(int32_t rows, int32_t cols, const std::vector<double> &values);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
// The doubles of a matrix file after its 8-byte header.
std::vector<double> file_doubles(const std::string &bytes);
// Element (row, col) of the matrix file of `cols` columns at path set to v
// in place (pwrite): 0, or -1.
int set_element(const std::string &path, size_t cols, size_t row, size_t col, double v);

// Each test gets a fresh directory, removed afterwards.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Writes a file into the directory and returns its path.
    std::string put(const std::string &name, const std::string &bytes);
    // The folders a case's files can live in: dir_ (on the build's file
    // system) and, where the machine has one, a folder on tmpfs; all removed
    // afterwards.
    std::vector<std::string> file_systems();
    std::string dir_, shm_dir_;
};

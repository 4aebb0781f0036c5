/*
 * Gives each test its own temporary directory, as gtest builds a new fixture object per test. A
 * TarBuilder passed to extract() is finished, compressed and stored at package(), and then
 * extract_package unpacks it into the folder that holds it. Several extractions in one test share
 * that folder, so what an earlier one left is still there for the next.
 */
#pragma once
// An installation folder with a sibling that must stay untouched, and real
// .tar.zst packages written into it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "extraction/extract_package.h"
#include "fakes/recording_emitter.h"
#include "support/tar_builder.h"
#include "support/temp_dir.h"

namespace ky::extraction {

class ExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(target());
    std::filesystem::create_directories(outside());
  }
  std::filesystem::path target() const { return dir_.path() / "Ky Arvendel"; }
  std::filesystem::path outside() const { return dir_.path() / "outside"; }
  std::filesystem::path package() const { return target() / "cliente.tar.zst"; }

  void write_package(const std::string& compressed) { test::write_file(package(), compressed); }

  Outcome<std::vector<std::string>> extract() {
    return extract_package(emitter_, target(), package(), control_, ExtractTiming{std::chrono::milliseconds(1)});
  }
  Outcome<std::vector<std::string>> extract(const test::TarBuilder& tar) {
    write_package(test::zstd_compress(tar.finish()));
    return extract();
  }

  // Everything in the sibling folder and next to the two folders.
  std::vector<std::string> stray_files() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outside())) {
      found.push_back(entry.path().string());
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      // The temporary directory should hold the two folders and nothing else, so a third name is a
      // stray. Files inside target() are not looked at, which lets a test leave partial results
      // there.
      if (entry.path() != target() && entry.path() != outside()) found.push_back(entry.path().string());
    }
    return found;
  }

  test::TempDir dir_;
  test::RecordingEmitter emitter_;
  RunControl control_;
};

}  // namespace ky::extraction

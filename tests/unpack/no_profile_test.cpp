// The extraction in this process on a platform that finds no profile folder: the failure comes
// back to the caller, which alone reports it and ends the process, naming the template.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "fs/file_system_win32.h"
#include "paths/paths.h"
#include "support/process.h"
#include "unpack/payload.h"
#include "unpack/payload_images.h"

namespace {

// The main thread asks for the first folder above a target built aside; the writer, for a file
// written into a target that is there.
TEST(NoProfileFolder, TheExtractionHandsTheFailureBack) {
  Win32FileSystem file_system;
  const std::wstring root = make_temp_directory(L"onefile-no-profile");
  const std::vector<uint8_t> image =
      image_for({{L"app.exe", sample_content(5000, 1)}, {L"lib\\core.dll", "core"}});
  struct Case {
    const char* what;
    bool target_exists;
  } cases[] = {{"target built aside", false}, {"files written into the target", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring target = root + L"\\" + utf8_to_wide(c.what);
    if (c.target_exists) {
      ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    }
    auto payload = std::make_unique<Payload>();
    payload->file_system = &file_system;
    bounded_copy(payload->target.units, WIDE_PATH_UNITS, target.c_str(), target.size());
    ASSERT_FALSE(failed(open_payload_image(payload.get(), image.data(), image.size())));
    ASSERT_FALSE(probe_cache(*payload));
    Failure failure = extract_payload(*payload);
    release_payload_stream(*payload);
    EXPECT_TRUE(failure.kind == FailureKind::expand_spec);
    ASSERT_NE(failure.text, nullptr);
    EXPECT_EQ(std::wstring(failure.text), L"{HOME}");
    EXPECT_EQ(file_exists(target), c.target_exists);
    EXPECT_TRUE(list_files(root).empty());
  }
  remove_tree(root);
}

}  // namespace

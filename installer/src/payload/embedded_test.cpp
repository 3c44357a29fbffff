#include "payload/embedded.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "payload/container.hpp"

namespace qora {
namespace {

// The loaded image of this program: its base address and size from its own headers.
std::pair<const std::uint8_t*, std::size_t> own_image() {
  const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return {base, nt->OptionalHeader.SizeOfImage};
}

// Catches a blob that is copied out of the executable (its address would lie outside the loaded
// image, in memory that is not part of the mapped image) or not found, and one that does not stream back what was packed.
TEST(EmbeddedPayload, OpensInPlaceAndStreamsThePackedFiles) {
  auto blob = embedded_payload();
  ASSERT_TRUE(blob.has_value());
  ASSERT_FALSE(blob->empty());
  const auto [base, size] = own_image();
  EXPECT_GE(blob->data(), base);
  EXPECT_LE(blob->data() + blob->size(), base + size);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_NE(VirtualQuery(blob->data(), &info, sizeof info), 0u);
  EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_IMAGE));

  auto reader = open_payload(*blob);
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  std::string main_exe;
  for (int i = 0; i < 8000; ++i) main_exe += "QORA embedded payload 0123456789\n";
  const std::string wanted[] = {main_exe, "read in place\n"};
  Header expected{"7.7.7", {{"QORA.exe", 264000}, {"docs/readme.txt", 14}}};
  for (std::size_t i = 0; i < expected.files.size(); ++i) {
    expected.files[i].sha256 = sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(wanted[i].data()), wanted[i].size()));
  }
  EXPECT_EQ(reader->header(), expected);
  std::vector<std::uint8_t> chunk(262144);
  for (const std::string& want : wanted) {
    std::string got;
    while (got.size() < want.size()) {
      const std::size_t n = std::min(chunk.size(), want.size() - got.size());
      auto r = reader->read_exact(std::span(chunk.data(), n));
      ASSERT_TRUE(r.has_value()) << r.error().text;
      got.append(reinterpret_cast<const char*>(chunk.data()), n);
    }
    EXPECT_TRUE(got == want);
  }
}

// Catches a lookup that answers with some other data when the build carries no such resource,
// as the uninstaller build carries no payload.
TEST(EmbeddedPayload, AnswersNoneWithoutTheResource) {
  EXPECT_FALSE(embedded_resource(L"QORA_NO_SUCH_RESOURCE").has_value());
}

}  // namespace
}  // namespace qora

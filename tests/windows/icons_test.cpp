// Icon hints, the icon theme lookup and decoding of icon files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/window_server/linux/icons.h"

namespace vesko::platform::icons {
namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vesko-icons-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& rel, const std::string& text) const {
    std::string full = path_ + "/" + rel;
    (void)std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
    // The stream is a temporary and closes at the end of this statement, so the whole text is in
    // the file before the path is handed out.
    std::ofstream(full, std::ios::binary) << text;
    return full;
  }

 private:
  std::string path_;
};

struct PngSize {
  uint32_t width, height;
};
PngSize pngSize(const std::string& png) {
  // Each byte goes through uint8_t first. Where char is signed, a byte of 0x80 or more would
  // otherwise widen to a negative value and spoil the higher bits.
  auto be = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
           uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
  };
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The signature takes 8 bytes and the first chunk's length and type 4 each, so the width is at
  // 16 and the height at 20, both big-endian.
  return {be(16), be(20)};
}

TEST(NetWmIcon, ParsesEntriesAndPassesOverBogusOnes) {
  std::vector<uint32_t> items{2,    1, 0xff000001, 0xff000002,  // 2x1
                              0,    0,                          // empty: passed over
                              5000, 1};                         // too wide, and overruns
  // The first entry takes four items, two for its size and two pixels. The empty one takes two,
  // and the last asks for 5000 pixels where none are left, so one image remains.
  auto images = parseNetWmIcon(items.data(), items.size());
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, 2u);
  EXPECT_EQ(images[0].pixels[1], 0xff000002u);
  EXPECT_TRUE(parseNetWmIcon(items.data(), 1).empty());
  // Multiplied in 32 bits, these two sides give 1, and an image of one pixel would seem to fit the
  // three items left. The size check must not be fooled by that.
  std::vector<uint32_t> huge{0xffffffff, 0xffffffff, 1, 2, 3};
  EXPECT_TRUE(parseNetWmIcon(huge.data(), huge.size()).empty());
}

// The smallest image whose two sides both reach the canvas size wins; if none does, the largest is
// taken. For 48 that is 64 out of 16, 32, 64 and 128, but 32 out of 16 and 32. With no images the
// result is null.
TEST(NetWmIcon, BestSizeForTheCanvas) {
  auto img = [](uint32_t w, uint32_t h) { return ArgbImage{w, h, {}}; };
  struct Case {
    std::vector<ArgbImage> images;
    uint32_t width;
  } cases[] = {
      {{img(16, 16), img(32, 32), img(128, 128), img(64, 64)}, 64},
      {{img(16, 16), img(32, 32)}, 32},
      {{img(48, 48), img(256, 256)}, 48},
      {{img(100, 40), img(60, 60)}, 60},  // 40 high is too small
  };
  for (const auto& c : cases)
    EXPECT_EQ(bestFor(c.images, 48)->width, c.width);
  EXPECT_EQ(bestFor({}, 48), nullptr);
}

TEST(IconFiles, RendersAnyImageOntoTheSquare) {
  TempDir dir;
  std::string svg = dir.write("a.svg",
                              "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='8'>"
                              "<rect width='16' height='8' fill='#ff0000'/></svg>");
  std::string png, error;
  ASSERT_TRUE(pngFromFile(svg, 48, &png, &error)) << error;
  EXPECT_EQ(pngSize(png).width, 48u);
  EXPECT_EQ(pngSize(png).height, 48u);

  // A PNG of the other shape, made from a hint, read back from a file.
  ArgbImage tall{2, 6, std::vector<uint32_t>(12, 0xff00ff00)};
  ASSERT_TRUE(pngFromArgb(tall, 48, &png, &error)) << error;
  std::string file = dir.write("tall.png", png);
  std::string again;
  ASSERT_TRUE(pngFromFile(file, 48, &again, &error)) << error;
  EXPECT_EQ(pngSize(again).width, 48u);
  EXPECT_EQ(pngSize(again).height, 48u);
}

TEST(IconFiles, BrokenOrHugeFilesAreRefused) {
  TempDir dir;
  // A PNG header that claims 100000 x 100000 pixels, with a valid CRC.
  std::string header("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x06\0\0\0", 29);
  header += std::string("\x5f\x3b\x4c\x83", 4);
  // Each file fails in its own way: cut.png ends after the width and before the height, huge.png
  // is well formed but claims 10^10 pixels, and big.svg has 17 MiB of spaces.
  std::string files[] = {
      dir.write("garbage.png", "not an image at all"),
      dir.write("cut.png", header.substr(0, 20)),
      dir.write("huge.png", header),
      dir.write("big.svg", std::string(17 << 20, ' ')),
      dir.path(),  // a folder
      dir.path() + "/missing.png",
  };
  for (const auto& f : files) {
    // A failed call must leave png as it was and say why in error.
    std::string png = "untouched", error;
    EXPECT_FALSE(pngFromFile(f, 48, &png, &error)) << f;
    EXPECT_EQ(png, "untouched");
    EXPECT_FALSE(error.empty());
  }
}

// Every lookup asks for size 48. small exists at 16 alone and is found as the closest, vector fits
// because 48 lies between 8 and 512, and both exists in two sizes of hicolor, of which the 48 one
// must win. A name with ../ is refused although a file exists at that place.
TEST(IconTheme, LooksUpBySizeThroughTheInheritedThemes) {
  TempDir base;
  base.write("hicolor/index.theme",
             "[Icon Theme]\nName=Hicolor\nDirectories=16x16/apps,48x48/apps,scalable/apps\n\n"
             "[16x16/apps]\nSize=16\nType=Threshold\n\n[48x48/apps]\nSize=48\nType=Fixed\n\n"
             "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
  base.write("Mine/index.theme",
             "[Icon Theme]\nName=Mine\nInherits=hicolor\nDirectories=apps/48\n\n"
             "[apps/48]\nSize=48\nType=Fixed\n");
  // The files hold no real image, as the lookup goes by name and folder and decodes nothing.
  std::string small = base.write("hicolor/16x16/apps/small.png", "x");
  std::string exact = base.write("hicolor/48x48/apps/both.png", "x");
  base.write("hicolor/16x16/apps/both.png", "x");
  std::string vector = base.write("hicolor/scalable/apps/vector.svg", "x");
  std::string mine = base.write("Mine/apps/48/both.png", "x");
  // The first base folder does not exist and has to be passed over.
  std::vector<std::string> bases{base.path() + "/none", base.path()};

  struct Case {
    const char* icon;
    const char* theme;
    std::string file;
  } cases[] = {
      {"both", "", exact},       // the default theme is absent: hicolor
      {"both", "Mine", mine},    // the user's theme first
      {"small", "Mine", small},  // only the closest size there is
      {"vector", "", vector},    // a scalable icon matches any size in range
      {"both.png", "", exact},   // a file name where a name belongs
      {"absent", "Mine", ""},     {"../hicolor/48x48/apps/both", "", ""},
      {exact.c_str(), "", exact},  // an absolute path
  };
  for (const auto& c : cases)
    EXPECT_EQ(iconFileIn(c.icon, 48, bases, c.theme), c.file) << c.icon << " " << c.theme;
}

}  // namespace
}  // namespace vesko::platform::icons

// Icons decoded, scaled onto a square canvas and encoded as PNG through
// gdk-pixbuf, loaded on first use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesko::platform::icons {

// One image of a window's _NET_WM_ICON: non-premultiplied ARGB, row by row.
struct ArgbImage {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// The images of a _NET_WM_ICON property (32-bit items); entries whose size is
// bogus are dropped, and reading stops at the first that overruns the data.
std::vector<ArgbImage> parseNetWmIcon(const uint32_t* items, size_t count);

// The image that scales best to size: the smallest at least size wide and
// high, else the largest. nullptr for none.
const ArgbImage* bestFor(const std::vector<ArgbImage>& images, uint32_t size);

// Renders an image or an image file (PNG, SVG, XPM and whatever else
// gdk-pixbuf reads) to a size x size RGBA PNG, centred and scaled to fit.
bool pngFromArgb(const ArgbImage& image, int size, std::string* png, std::string* error);
bool pngFromFile(const std::string& path, int size, std::string* png, std::string* error);

// The file of a freedesktop icon (a name in the icon themes, or an absolute
// path) for size; "" when there is none.
std::string iconFile(const std::string& icon, int size);
// The same in given icon folders, starting from theme ("" for the default).
std::string iconFileIn(const std::string& icon,
                       int size,
                       const std::vector<std::string>& bases,
                       const std::string& theme);

// The Icon key of desktop entry <id>.desktop; "" when none.
std::string desktopEntryIcon(const std::string& id);

}  // namespace vesko::platform::icons

// Decoding, scaling and PNG encoding through gdk-pixbuf (its SVG loader is
// librsvg), loaded on first use.
#include "platform/window_server/linux/icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/common/dynlib.h"

// clang-format off
#define VESKO_PIXBUF_FUNCTIONS(X)               \
  X(gdk_pixbuf_new)                             \
  X(gdk_pixbuf_get_pixels)                      \
  X(gdk_pixbuf_get_rowstride)                   \
  X(gdk_pixbuf_get_width)                       \
  X(gdk_pixbuf_get_height)                      \
  X(gdk_pixbuf_get_has_alpha)                   \
  X(gdk_pixbuf_add_alpha)                       \
  X(gdk_pixbuf_fill)                            \
  X(gdk_pixbuf_copy_area)                       \
  X(gdk_pixbuf_scale_simple)                    \
  X(gdk_pixbuf_get_file_info)                   \
  X(gdk_pixbuf_new_from_file_at_scale)          \
  X(gdk_pixbuf_save_to_bufferv)
#define VESKO_GOBJECT_FUNCTIONS(X) X(g_object_unref)
#define VESKO_GLIB_FUNCTIONS(X) X(g_free) X(g_error_free)
// clang-format on

namespace vesko::platform::icons {
namespace {

struct Api {
  VESKO_PIXBUF_FUNCTIONS(VESKO_DYNLIB_MEMBER)
  VESKO_GOBJECT_FUNCTIONS(VESKO_DYNLIB_MEMBER)
  VESKO_GLIB_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

const Api* api() {
  static const Api* table = [] {
    // gdk-pixbuf brings GObject and GLib in; these find them loaded.
    dynlib::Library pixbuf("libgdk_pixbuf-2.0.so.0");
    dynlib::Library gobject("libgobject-2.0.so.0");
    dynlib::Library glib("libglib-2.0.so.0");
    auto* t = new Api{};  // kept for the life of the process, like the libraries
    Api& a = *t;
    {
      auto& lib = pixbuf;
      VESKO_PIXBUF_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
    }
    {
      auto& lib = gobject;
      VESKO_GOBJECT_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
    }
    {
      auto& lib = glib;
      VESKO_GLIB_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
    }
    if (!pixbuf.complete() || !gobject.complete() || !glib.complete()) {
      delete t;
      return static_cast<Api*>(nullptr);
    }
    return t;
  }();
  return table;
}

// Larger icons are not icons; these bound the memory a hostile one can take.
constexpr uint32_t kMaxHintSide = 4096;
constexpr int kMaxFileSide = 4096;
constexpr off_t kMaxFileBytes = 16 << 20;

class Pixbuf {
 public:
  Pixbuf(const Api& a, GdkPixbuf* p) : a_(a), p_(p) {}
  Pixbuf(const Pixbuf&) = delete;
  Pixbuf& operator=(const Pixbuf&) = delete;
  ~Pixbuf() {
    if (p_)
      a_.g_object_unref(p_);
  }
  GdkPixbuf* get() const { return p_; }
  void reset(GdkPixbuf* p) {
    if (p_)
      a_.g_object_unref(p_);
    p_ = p;
  }

 private:
  const Api& a_;
  GdkPixbuf* p_;
};

std::string takeError(const Api& a, GError* e, const char* fallback) {
  std::string text = e && e->message ? e->message : fallback;
  if (e)
    a.g_error_free(e);
  return text;
}

// Scales to fit size x size, keeping the aspect, centred on a transparent
// canvas, and encodes it.
bool render(const Api& a, GdkPixbuf* source, int size, std::string* png, std::string* error) {
  Pixbuf src(a, nullptr);
  if (!a.gdk_pixbuf_get_has_alpha(source)) {
    src.reset(a.gdk_pixbuf_add_alpha(source, false, 0, 0, 0));
    if (!src.get()) {
      *error = "out of memory";
      return false;
    }
    source = src.get();
  }
  int w = a.gdk_pixbuf_get_width(source), h = a.gdk_pixbuf_get_height(source);
  if (w <= 0 || h <= 0) {
    *error = "empty image";
    return false;
  }
  int sw = w >= h ? size : std::max(1, int(int64_t(w) * size / h));
  int sh = h >= w ? size : std::max(1, int(int64_t(h) * size / w));
  Pixbuf scaled(a, nullptr);
  if (sw != w || sh != h) {
    scaled.reset(a.gdk_pixbuf_scale_simple(source, sw, sh, GDK_INTERP_HYPER));
    if (!scaled.get()) {
      *error = "out of memory";
      return false;
    }
    source = scaled.get();
  }
  Pixbuf canvas(a, a.gdk_pixbuf_new(GDK_COLORSPACE_RGB, true, 8, size, size));
  if (!canvas.get()) {
    *error = "out of memory";
    return false;
  }
  a.gdk_pixbuf_fill(canvas.get(), 0);
  a.gdk_pixbuf_copy_area(source, 0, 0, sw, sh, canvas.get(), (size - sw) / 2, (size - sh) / 2);
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* e = nullptr;
  if (!a.gdk_pixbuf_save_to_bufferv(canvas.get(), &buffer, &length, "png", nullptr, nullptr, &e)) {
    *error = takeError(a, e, "PNG encoding failed");
    return false;
  }
  png->assign(buffer, length);
  a.g_free(buffer);
  return true;
}

}  // namespace

std::vector<ArgbImage> parseNetWmIcon(const uint32_t* items, size_t count) {
  std::vector<ArgbImage> images;
  size_t i = 0;
  while (count - i >= 2) {
    uint32_t w = items[i], h = items[i + 1];
    i += 2;
    uint64_t n = uint64_t(w) * h;
    if (n > count - i)
      break;  // overruns the data: nothing after it can be trusted
    if (w > 0 && h > 0 && w <= kMaxHintSide && h <= kMaxHintSide)
      images.push_back({w, h, std::vector<uint32_t>(items + i, items + i + n)});
    i += size_t(n);
  }
  return images;
}

const ArgbImage* bestFor(const std::vector<ArgbImage>& images, uint32_t size) {
  const ArgbImage* best = nullptr;
  auto area = [](const ArgbImage* m) { return uint64_t(m->width) * m->height; };
  for (const auto& m : images) {
    bool big = m.width >= size && m.height >= size;
    bool bestBig = best && best->width >= size && best->height >= size;
    if (!best || (big && (!bestBig || area(&m) < area(best))) ||
        (!big && !bestBig && area(&m) > area(best)))
      best = &m;
  }
  return best;
}

bool pngFromArgb(const ArgbImage& image, int size, std::string* png, std::string* error) {
  const Api* a = api();
  if (!a) {
    *error = "gdk-pixbuf is missing";
    return false;
  }
  Pixbuf pb(*a,
            a->gdk_pixbuf_new(GDK_COLORSPACE_RGB, true, 8, int(image.width), int(image.height)));
  if (!pb.get()) {
    *error = "out of memory";
    return false;
  }
  guchar* pixels = a->gdk_pixbuf_get_pixels(pb.get());
  int stride = a->gdk_pixbuf_get_rowstride(pb.get());
  for (uint32_t y = 0; y < image.height; ++y) {
    guchar* row = pixels + size_t(y) * size_t(stride);
    for (uint32_t x = 0; x < image.width; ++x) {
      uint32_t p = image.pixels[size_t(y) * image.width + x];
      row[x * 4 + 0] = guchar(p >> 16);
      row[x * 4 + 1] = guchar(p >> 8);
      row[x * 4 + 2] = guchar(p);
      row[x * 4 + 3] = guchar(p >> 24);
    }
  }
  return render(*a, pb.get(), size, png, error);
}

bool pngFromFile(const std::string& path, int size, std::string* png, std::string* error) {
  const Api* a = api();
  if (!a) {
    *error = "gdk-pixbuf is missing";
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    *error = "no icon file of a sensible size";
    return false;
  }
  int w = 0, h = 0;
  if (!a->gdk_pixbuf_get_file_info(path.c_str(), &w, &h) || w <= 0 || h <= 0 || w > kMaxFileSide ||
      h > kMaxFileSide) {
    *error = "not an image of a sensible size";
    return false;
  }
  GError* e = nullptr;
  // Vector images are drawn at the size itself rather than scaled.
  Pixbuf pb(*a, a->gdk_pixbuf_new_from_file_at_scale(path.c_str(), size, size, true, &e));
  if (!pb.get()) {
    *error = takeError(*a, e, "the icon cannot be decoded");
    return false;
  }
  if (e)
    a->g_error_free(e);
  return render(*a, pb.get(), size, png, error);
}

}  // namespace vesko::platform::icons

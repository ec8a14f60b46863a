#include "platform/window_server/linux/xcb_api.h"

namespace vesko::xcb {

const Api* api() {
  static const Api* table = dynlib::load<Api>("libxcb.so.1", [](dynlib::Library& lib, Api& a) {
    VESKO_XCB_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
  });
  return table;
}

const RandrApi* randr() {
  static const RandrApi* table =
      dynlib::load<RandrApi>("libxcb-randr.so.0", [](dynlib::Library& lib, RandrApi& a) {
        VESKO_XCB_RANDR_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
        a.id = static_cast<xcb_extension_t*>(lib.symbol("xcb_randr_id"));
      });
  return table;
}

const ResApi* res() {
  static const ResApi* table =
      dynlib::load<ResApi>("libxcb-res.so.0", [](dynlib::Library& lib, ResApi& a) {
        VESKO_XCB_RES_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
        a.id = static_cast<xcb_extension_t*>(lib.symbol("xcb_res_id"));
      });
  return table;
}

}  // namespace vesko::xcb

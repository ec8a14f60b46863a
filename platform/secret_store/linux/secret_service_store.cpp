// The item store on the Secret Service (gnome-keyring, KeePassXC, KWallet),
// in the collection behind the "default" alias. An item is found by its
// attributes "service", "account" and "accessGroup"; the secret is its data.
//
// libsecret opens the encrypted session; everything else is a direct D-Bus
// call, so no call can unlock a collection or run a prompt: the lock state is
// read before any result is used, and a prompt the service asks for is
// dismissed and answered as locked. docs/keychain.md has the status mapping.
//
// A request costs one process start, so the first operation asks for the
// collection, its lock state and the search while the session opens.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus/connection.h"
#include "platform/secret_store/secret_store.h"

namespace vesko::platform {
namespace {

namespace ks = keychain_status;

constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
constexpr char kItemInterface[] = "org.freedesktop.Secret.Item";
constexpr char kSchemaName[] = "com.kestrovane.vesko.keychain";
constexpr int kCallTimeoutMs = 10000;
// A bus that takes the socket and never answers is no bus.
constexpr auto kConnectDeadline = std::chrono::seconds(2);

GLogWriterOutput discardLog(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

// The status of a failure to reach the service or to talk to it.
int32_t statusOf(const GError* e) {
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    return ks::kInteractionNotAllowed;
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT))
    return ks::kItemNotFound;
  if (e->domain == G_IO_ERROR)
    return ks::kNotAvailable;  // no bus, gone, or timed out
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return ks::kNotAvailable;
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return ks::kItemNotFound;
      default:
        break;
    }
  }
  if (g_dbus_error_is_remote_error(e)) {
    gchar* name = g_dbus_error_get_remote_error(e);
    std::string remote = name ? name : "";
    g_free(name);
    if (remote == "org.freedesktop.Secret.Error.IsLocked")
      return ks::kInteractionNotAllowed;
    if (remote == "org.freedesktop.Secret.Error.NoSuchObject")
      return ks::kItemNotFound;
  }
  return ks::kInternal;
}

struct ErrorHolder {
  GError* e = nullptr;
  ~ErrorHolder() { g_clear_error(&e); }
};

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore() { g_log_set_writer_func(discardLog, nullptr, nullptr); }

  int32_t copyMatching(const ItemQuery& q, std::optional<SecretBytes>& data) override {
    std::vector<std::string> paths;
    if (int32_t s = search(q, true, paths))
      return s;
    if (paths.empty())
      return ks::kItemNotFound;
    ErrorHolder err;
    GVariant* reply = call(paths[0].c_str(), kItemInterface, "GetSecret",
                           g_variant_new("(o)", secret_service_get_session_dbus_path(service_)),
                           G_VARIANT_TYPE("((oayays))"), &err.e);
    if (!reply)
      return statusOf(err.e);
    GVariant* encoded = g_variant_get_child_value(reply, 0);
    SecretValue* value = secret_service_decode_dbus_secret(service_, encoded);
    g_variant_unref(encoded);
    g_variant_unref(reply);
    if (!value)
      return ks::kInternal;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    data.emplace(std::string_view(bytes, length));
    secret_value_unref(value);  // held in libsecret's wiped memory
    return ks::kSuccess;
  }

  int32_t update(const ItemQuery& q, const WriteAttributes& a) override {
    std::vector<std::string> paths;
    if (int32_t s = search(q, true, paths))
      return s;
    if (paths.empty())
      return ks::kItemNotFound;
    for (const auto& path : paths) {
      ErrorHolder err;
      GVariant* reply = call(path.c_str(), kItemInterface, "SetSecret",
                             g_variant_new("(@(oayays))", encode(a)), nullptr, &err.e);
      if (!reply)
        return statusOf(err.e);
      g_variant_unref(reply);
    }
    return ks::kSuccess;
  }

  int32_t add(const ItemQuery& q, const WriteAttributes& a) override {
    std::vector<std::string> paths;
    if (int32_t s = search(q, true, paths))
      return s;
    if (!paths.empty())
      return ks::kDuplicateItem;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    std::string label = "Vesko end-to-end encryption (" + std::string(q.account) + ")";
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label.c_str()));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          attributes(q, true));
    ErrorHolder err;
    // Replace: a writer racing this one updates the same item rather than
    // adding a second one with the same identity.
    GVariant* reply = call(collection_.c_str(), kCollectionInterface, "CreateItem",
                           g_variant_new("(a{sv}@(oayays)b)", &props, encode(a), TRUE),
                           G_VARIANT_TYPE("(oo)"), &err.e);
    if (!reply)
      return statusOf(err.e);
    const gchar* prompt = nullptr;
    g_variant_get(reply, "(&o&o)", nullptr, &prompt);
    int32_t status = refusePrompt(prompt);
    g_variant_unref(reply);
    return status;
  }

  int32_t remove(const ItemQuery& q) override {
    std::vector<std::string> paths;
    if (int32_t s = search(q, false, paths))
      return s;
    if (paths.empty())
      return ks::kItemNotFound;
    for (const auto& path : paths) {
      ErrorHolder err;
      GVariant* reply =
          call(path.c_str(), kItemInterface, "Delete", nullptr, G_VARIANT_TYPE("(o)"), &err.e);
      if (!reply) {
        int32_t s = statusOf(err.e);
        if (s == ks::kItemNotFound)
          continue;  // gone meanwhile
        return s;
      }
      const gchar* prompt = nullptr;
      g_variant_get(reply, "(&o)", &prompt);
      int32_t status = refusePrompt(prompt);
      g_variant_unref(reply);
      if (status)
        return status;
    }
    return ks::kSuccess;
  }

 private:
  struct Pending {
    GVariant* reply = nullptr;
    GError* error = nullptr;
    bool done = false;
    ~Pending() {
      if (reply)
        g_variant_unref(reply);
      g_clear_error(&error);
    }
  };

  static void onReply(GObject* source, GAsyncResult* result, gpointer pending) {
    auto* p = static_cast<Pending*>(pending);
    p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
    p->done = true;
  }

  void callAsync(const char* path,
                 const char* interface,
                 const char* method,
                 GVariant* args,
                 const GVariantType* replyType,
                 Pending* pending) {
    g_dbus_connection_call(connection_, kBusName, path, interface, method, args, replyType,
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, onReply, pending);
  }

  // The first operation: the bus, the default collection and its lock state,
  // the search for q, and the session when needed. The session's key
  // exchange takes most of a request's time, so it runs on a thread of its
  // own while this one asks the rest; the search result counts only once the
  // collection is known to be unlocked. Later operations reuse all but the
  // search.
  int32_t start(const ItemQuery& q, bool needSession, std::vector<std::string>& paths) {
    started_ = true;
    // GLib's shared connection, which libsecret opens its session on (the
    // service takes a session only from the connection that opened it),
    // made by the D-Bus layer: it never autolaunches a bus (GLib's own
    // lookup would run dbus-launch under X11 and leave a daemon behind) and
    // gives up on one that never answers.
    dbus::Error error;
    dbus::Connection* bus = dbus::Connection::sharedWithGLib(dbus::after(kConnectDeadline), &error);
    if (!bus)
      return ks::kNotAvailable;
    connection_ = bus->raw();

    int32_t sessionStatus = ks::kSuccess;
    std::thread session;
    if (needSession)
      session = std::thread([&] { sessionStatus = openSession(); });

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Pending alias, found, locked;
    callAsync(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"),
              G_VARIANT_TYPE("(o)"), &alias);
    callAsync(kServicePath, kServiceInterface, "SearchItems",
              g_variant_new("(@a{ss})", attributes(q, false)), G_VARIANT_TYPE("(aoao)"), &found);
    bool askedLock = false;
    while (!alias.done || !found.done || !locked.done) {
      g_main_context_iteration(context, TRUE);
      if (alias.done && !askedLock) {
        askedLock = true;
        const gchar* path = nullptr;
        if (alias.reply)
          g_variant_get(alias.reply, "(&o)", &path);
        collection_ = path ? path : "/";
        if (collection_ != "/")
          callAsync(collection_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kCollectionInterface, "Locked"), G_VARIANT_TYPE("(v)"),
                    &locked);
        else
          locked.done = true;
      }
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (session.joinable())
      session.join();

    if (!alias.reply) {
      int32_t s = statusOf(alias.error);
      return s == ks::kItemNotFound ? ks::kNotAvailable : s;
    }
    // No default collection: making one would ask the user for a password.
    if (collection_ == "/")
      return ks::kNotAvailable;
    int32_t status = lockState(locked.reply, locked.error);
    if (status == ks::kItemNotFound)
      return ks::kNotAvailable;
    if (status)
      return status;
    if (sessionStatus)
      return sessionStatus;
    if (!found.reply) {
      int32_t s = statusOf(found.error);
      return s == ks::kItemNotFound ? ks::kInternal : s;
    }
    // The service searched every collection; ours are the default's children.
    const std::string prefix = collection_ + "/";
    for (gsize list = 0; list < 2; ++list) {  // unlocked, then locked items
      GVariant* items = g_variant_get_child_value(found.reply, list);
      GVariantIter iter;
      g_variant_iter_init(&iter, items);
      const gchar* path = nullptr;
      while (g_variant_iter_loop(&iter, "&o", &path))
        if (g_str_has_prefix(path, prefix.c_str()))
          paths.emplace_back(path);
      g_variant_unref(items);
    }
    return ks::kSuccess;
  }

  int32_t openSession() {
    ErrorHolder err;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
    if (!service_)
      return err.e ? statusOf(err.e) : ks::kNotAvailable;
    if (!secret_service_get_session_dbus_path(service_))
      return ks::kNotAvailable;
    return ks::kSuccess;
  }

  // kSuccess when unlocked, kItemNotFound when there is no such collection.
  static int32_t lockState(GVariant* reply, GError* e) {
    if (!reply) {
      if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
          g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
          g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
        return ks::kItemNotFound;
      return statusOf(e);
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    const bool understood = g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN);
    const bool isLocked = understood && g_variant_get_boolean(boxed);
    g_variant_unref(boxed);
    if (!understood)
      return ks::kInternal;
    return isLocked ? ks::kInteractionNotAllowed : ks::kSuccess;
  }

  static int32_t searchResult(GVariant* reply, GError* e, std::vector<std::string>& paths) {
    if (!reply) {
      int32_t s = statusOf(e);
      return s == ks::kItemNotFound ? ks::kNotAvailable : s;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(ao)", &iter);
    const gchar* path = nullptr;
    while (g_variant_iter_loop(iter, "&o", &path))
      paths.emplace_back(path);
    g_variant_iter_free(iter);
    return ks::kSuccess;
  }

  int32_t collectionSearch(const ItemQuery& q, std::vector<std::string>& paths) {
    ErrorHolder err;
    GVariant* reply =
        call(collection_.c_str(), kCollectionInterface, "SearchItems",
             g_variant_new("(@a{ss})", attributes(q, false)), G_VARIANT_TYPE("(ao)"), &err.e);
    int32_t status = searchResult(reply, err.e, paths);
    if (reply)
      g_variant_unref(reply);
    return status;
  }

  // The paths of the matching items of the default collection.
  int32_t search(const ItemQuery& q, bool needSession, std::vector<std::string>& paths) {
    // A D-Bus string cannot hold a NUL, and a shortened account would name
    // another item.
    if (q.account.find('\0') != std::string_view::npos)
      return ks::kParam;
    if (!started_) {
      startStatus_ = start(q, needSession, paths);
      return startStatus_;
    }
    if (startStatus_)
      return startStatus_;
    if (needSession && !service_) {
      if (int32_t s = openSession())
        return s;
    }
    return collectionSearch(q, paths);
  }

  GVariant* call(const char* path,
                 const char* interface,
                 const char* method,
                 GVariant* args,
                 const GVariantType* replyType,
                 GError** e) {
    return g_dbus_connection_call_sync(connection_, kBusName, path, interface, method, args,
                                       replyType, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                       e);
  }

  static GVariant* attributes(const ItemQuery& q, bool withSchema) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    std::string service(q.service), account(q.account), group(q.accessGroup);
    g_variant_builder_add(&b, "{ss}", "service", service.c_str());
    g_variant_builder_add(&b, "{ss}", "account", account.c_str());
    g_variant_builder_add(&b, "{ss}", "accessGroup", group.c_str());
    if (withSchema)
      g_variant_builder_add(&b, "{ss}", "xdg:schema", kSchemaName);
    return g_variant_builder_end(&b);
  }

  // The value encrypted for the session; floating, for the call to take.
  GVariant* encode(const WriteAttributes& a) {
    SecretValue* value =
        secret_value_new(a.value.data(), static_cast<gssize>(a.value.size()), "text/plain");
    GVariant* encoded = secret_service_encode_dbus_secret(service_, value);
    secret_value_unref(value);
    return encoded;
  }

  // A prompt would ask the user: it is dismissed, and the item counts as locked.
  int32_t refusePrompt(const gchar* prompt) {
    if (!prompt || g_strcmp0(prompt, "/") == 0)
      return ks::kSuccess;
    ErrorHolder err;
    GVariant* r =
        call(prompt, "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, nullptr, &err.e);
    if (r)
      g_variant_unref(r);
    return ks::kInteractionNotAllowed;
  }

  bool started_ = false;
  int32_t startStatus_ = ks::kNotAvailable;
  SecretService* service_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::string collection_;
};

}  // namespace

SecretStore& secretStore() {
  static SecretStore* store = new SecretServiceStore();
  return *store;
}

}  // namespace vesko::platform

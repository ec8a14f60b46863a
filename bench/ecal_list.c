/* The yardstick of the calendar benchmark: the least a libecal client does
 * to list the occurrences of the next eight days through libecal's own
 * instance generation (registry, one client per calendar but the address
 * books' birthdays), linked directly. With -v it prints the time of each
 * step to standard error. */
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <libecal/libecal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static double ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static gboolean count(ICalComponent* ic,
                      ICalTime* s,
                      ICalTime* e,
                      gpointer data,
                      GCancellable* c,
                      GError** err) {
  (void)s, (void)e, (void)c, (void)err;
  if (i_cal_component_get_summary(ic))
    ++*(int*)data;
  return TRUE;
}

int main(int argc, char** argv) {
  int verbose = argc > 1 && strcmp(argv[1], "-v") == 0;
  double t0 = ms();
  ESourceRegistry* reg = e_source_registry_new_sync(NULL, NULL);
  if (!reg)
    return 1;
  double t1 = ms(), connect = 0, generate = 0;
  time_t now = time(NULL), start = now - now % 86400;
  int n = 0;
  GList* list = e_source_registry_list_enabled(reg, E_SOURCE_EXTENSION_CALENDAR);
  for (GList* l = list; l; l = l->next) {
    /* The address books' birthdays are all-day only: the helper skips them too. */
    ESourceBackend* ext = e_source_get_extension(l->data, E_SOURCE_EXTENSION_CALENDAR);
    const char* backend = e_source_backend_get_backend_name(ext);
    if (backend && strcmp(backend, "contacts") == 0)
      continue;
    double a = ms();
    EClient* c = e_cal_client_connect_sync(l->data, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, (guint32)-1,
                                           NULL, NULL);
    double b = ms();
    connect += b - a;
    if (!c)
      continue;
    e_cal_client_generate_instances_sync(E_CAL_CLIENT(c), start, start + 8 * 86400, NULL, count,
                                         &n);
    generate += ms() - b;
  }
  if (verbose)
    fprintf(stderr, "registry %.1f ms, connect %.1f ms, generate %.1f ms\n", t1 - t0, connect,
            generate);
  printf("%d\n", n);
  return 0;
}

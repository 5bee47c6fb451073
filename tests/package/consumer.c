/* A C program of a kolt user, built with pkg-config's flags: routes a log
 * line through its own handler and calls a C entry point. */
#include <stdio.h>

#include <kolt/constants.h>
#include <kolt/controller_helpers.h>
#include <kolt/log.h>

static char captured[128];

static void capture(int priority, const char* line, void* context) {
  (void)context;
  snprintf(captured, sizeof captured, "%d %s", priority, line);
}

int main(void) {
  char host[8] = "";
  kolt_set_log_handler(capture, NULL);
  if (log_message(7, "from C") != '\n') return 1;
  kolt_set_log_handler(NULL, NULL);
  printf("%s|%s|%d\n", CFVornErrorDomain, captured,
         vorn_controller_from_ip(NULL, host, sizeof host));
  return 0;
}

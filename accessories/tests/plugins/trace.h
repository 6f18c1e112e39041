/* Test plug-ins note their life-cycle calls, one line each, in the file named by
 * FENNICK_TEST_PLUGIN_TRACE (when set), so that tests can see the order in which
 * plug-ins were initialised and unloaded. */
#ifndef FENNICK_TEST_PLUGIN_TRACE_H
#define FENNICK_TEST_PLUGIN_TRACE_H

#include <stdio.h>
#include <stdlib.h>

static void plugin_trace(const char* plugin, const char* what) {
    const char* path = getenv("FENNICK_TEST_PLUGIN_TRACE");
    if (!path || !*path) return;
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "%s %s\n", plugin, what);
    fclose(f);
}

#endif

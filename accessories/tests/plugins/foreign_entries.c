/* A library with no entry points of its own, linked to a runtime that has some:
 * refused as a plug-in, and the runtime's entry points never run. */
int vendor_runtime_version(void);

int foreign_entries_runtime(void) { return vendor_runtime_version(); }

/* Linked into the GUI test programs of the AddressSanitizer build only. The GL stack loads its
 * vendor library and the DRI driver at run time and unloads them when the window closes; the leak
 * check runs at exit, when their addresses no longer belong to any library, so LeakSanitizer
 * reports them as "<unknown module>" and no suppression by library name can match. Unloading
 * nothing keeps every library mapped until the end: the report names the library
 * (scripts/lsan_suppressions.txt), and pointers held in its globals still count as reachable. */
int dlclose(void* handle) {
  (void)handle;
  return 0;
}

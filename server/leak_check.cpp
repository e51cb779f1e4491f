// Linked into both programs (not through the library, whose members only a
// reference would pull in: the sanitizer's runtime asks for this one weakly).
#if defined(__SANITIZE_ADDRESS__)
// The connection children exit after the change of root, where the leak
// checker cannot read /proc; its failure would swallow their log lines.
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}
#endif

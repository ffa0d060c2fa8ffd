// Keeps the support library non-empty before any helper lands.
namespace quillmark_test_support {
int placeholder() { return 0; }
}  // namespace quillmark_test_support

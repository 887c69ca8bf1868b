// Compiled into a target whose source folders hold no file yet, so that the
// target still builds.
namespace kavra_placeholder {
int unused_symbol = 0;
}  // namespace kavra_placeholder

// The inventory program's windows and data module live in this folder; this
// unit keeps the library non-empty until they arrive.
namespace korvalo {
int KorvaloMainLibraryAnchor() { return 0; }
}  // namespace korvalo

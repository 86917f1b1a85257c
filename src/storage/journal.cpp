#include "storage/journal.h"

namespace nimbrel {

// The journal arrives with finalize; until then there is nothing to create.
void init_db() {}

}  // namespace nimbrel

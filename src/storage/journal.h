// Operation journal (SQLite): metadata of finalized operations, never document text.
#pragma once

namespace nimbrel {

// Creates the journal's table (and migrates an older one); errors are swallowed.
void init_db();

}  // namespace nimbrel

// Rewrites an Ogg Vorbis file in place: new comment headers for its links, or its seeking
// information fixed. The new file is written under a temporary name, read back and checked, and
// only then put in the place of the old one (through the decode thread when the file plays).
// Whatever fails, the file under the original name is the old one or the complete new one.
#pragma once

#include <vorbis/codec.h>

#include "plugin/FileReplacement.h"

// fileName: wide path of an existing file. records/recordCount: one comment record per link in
// file order (only user_comments and comments are read), or null and 0 for the seeking-info
// fix. The result says whether the new file is in place and, when not, why (and where the only
// copy of the contents is, in the one case where the old file is gone).
ReplaceResult rewriteOggFile(const char16_t* fileName, const vorbis_comment* records, int recordCount);

// Called, when set, after the new file passed its check and before it takes the old one's
// place: the tests change the old file there, as another program might.
extern void (*rewriterBeforeSwap)(const char16_t* fileName);

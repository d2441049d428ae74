// The block allocation bitmap inside the system block image.
#pragma once

namespace velk {

// BlockAddress of the lowest free block, or -1 when none is free.
int FindFreeBlock();
// mode 1: in use; any other mode: free. Both copies end identical.
void MarkBlock(int address, int mode);
// 1 if global block index g is in use, else 0.
int IsBlockUsed(int g);

}  // namespace velk

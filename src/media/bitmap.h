// The block allocation bitmap inside the system block image.
//
// One bit per block by global block index, least significant bit first, 1 = in use.
// Two copies live in the image (bytes 1024 and 3072 on); the operations read the
// primary copy and keep the second equal to it. Only the first T/8 bytes of either
// copy (T = total blocks, at most the 16384 bits of a copy) are ever read or written.
#pragma once

namespace velk {

// Blocks the bitmap covers: total blocks, bounded by the bits of one copy.
int BitmapBlocks();

// BlockAddress of the free block with the lowest global block index, or -1 when none
// is free. Searches on from where the last search stopped, so allocating every block
// of a media costs one pass over the bitmap rather than one pass per block.
int FindFreeBlock();
// mode 1: in use; any other mode: free. Both copies end identical. An address that
// names no block of a chip present changes nothing.
void MarkBlock(int address, int mode);
// 1 if global block index g is in use, else 0. An index outside the bitmap reads as in
// use: such a block can never be handed out.
int IsBlockUsed(int g);

// Forgets where the last search stopped. The system block load calls it; so must any
// code that replaces the bitmap in the image by other means than MarkBlock.
void DropFreeBlockHint();

}  // namespace velk

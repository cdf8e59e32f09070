package com.velk.fs.jni;

import java.nio.ByteBuffer;

/**
 * One 8 KiB page of a file as the file data natives read and write it: the page's number in the
 * file, its valid byte range, and a direct buffer over native memory (null until allocateByteBuf).
 */
public class Page {
  public static final int PAGE_SIZE = 8192;

  public long pageId;
  public int validStart;
  public int validLen;
  public boolean isCompressed;
  public ByteBuffer bbuf;

  public Page() {}

  public Page(long pageId) {
    this.pageId = pageId;
  }

  /** Not supported by the library: a negative code, the page unchanged. */
  public native int decompress();

  /** Gives the buffer's memory back to the pool it came from; 0. */
  public native int releaseMemory(ByteBuffer bbuf, boolean inShm);

  /**
   * Gives this page a direct buffer of capacity size (at most 8192) over one page of native
   * memory, from the shared-memory pool when inShm; nothing when it has one. 0, or a negative code
   * with bbuf left null.
   */
  public native int allocateByteBuf(int size, boolean inShm);
}

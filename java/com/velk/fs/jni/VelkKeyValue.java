package com.velk.fs.jni;

/**
 * One cell of a put: its column name and value either inside {@code serializedKeyValue} (at
 * {@code columnOff}/{@code valueOff}) or, for asynchronous puts and column deletes, in {@code
 * qualifier} and {@code value}.
 */
public class VelkKeyValue {
  public byte[] serializedKeyValue;
  public int columnOff;
  public int columnLen;
  public int valueOff;
  public int valueLen;
  public byte[] qualifier;
  public byte[] value;
  /** First cell of its column: the column name is written before it. */
  public boolean firstCell;
  /** Last cell of its column. */
  public boolean lastCell;
  /** Delete exactly this version of the column. */
  public boolean deleteColumn;
  public long timestamp;

  public VelkKeyValue() {}
}

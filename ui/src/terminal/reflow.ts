// Rows and logical lines: a logical line is one row that starts it and the rows wrapped after it.
// Refitting to a new width rewraps lines, so a position is kept as a logical line, not a row.

export interface WrappedRows {
  length: number;
  /** True when the row continues the row above it. */
  wrapped(row: number): boolean;
}

/** The index of the logical line that row `row` belongs to. */
export function logicalLineAt(rows: WrappedRows, row: number): number {
  let line = -1;
  const end = Math.min(row, rows.length - 1);
  for (let r = 0; r <= end; r++) if (r === 0 || !rows.wrapped(r)) line++;
  return Math.max(0, line);
}

/** The first row of logical line `line`; the last row when there are fewer lines. */
export function rowOfLogicalLine(rows: WrappedRows, line: number): number {
  let seen = -1;
  for (let r = 0; r < rows.length; r++) {
    if (r === 0 || !rows.wrapped(r)) seen++;
    if (seen === line) return r;
  }
  return Math.max(0, rows.length - 1);
}

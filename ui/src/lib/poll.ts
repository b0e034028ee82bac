// Keeps only the newest answer: a slow response that arrives after a later request was sent
// would otherwise overwrite fresher data.
export class LatestOnly {
  private issued = 0;

  async run<T>(fetcher: () => Promise<T>): Promise<{ fresh: true; value: T } | { fresh: false }> {
    const ticket = ++this.issued;
    const value = await fetcher();
    if (ticket !== this.issued) return { fresh: false };
    return { fresh: true, value };
  }
}

export interface Io {
  stdin: AsyncIterable<Uint8Array>;
  stdout(data: string | Uint8Array): void;
  stderr(text: string): void;
}
/** Runs `brezlin ARGS...`; resolves to its exit status. */
export function run(args: string[], io: Io): Promise<number>;

// How the Node.js tests end: a line per case, then the closing line CI reads,
// "N passed, N failed"; the exit status fails the run on any failure or on
// no case at all.
export function report(results) {
  let failed = 0;
  for (const { name, problems } of results) {
    if (problems.length > 0) failed += 1;
    console.log(`${problems.length === 0 ? 'ok  ' : 'FAIL'} ${name}` +
        problems.map((problem) => `\n     ${problem}`).join(''));
  }
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exitCode = failed === 0 && results.length > 0 ? 0 : 1;
}

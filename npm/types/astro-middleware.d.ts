export const onRequest: (context: any, next: () => Promise<Response>) => Promise<Response>;
